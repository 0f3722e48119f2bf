// The work-server message catalogue: message codes, the IMsgBase message objects and the
// small exchanges the session runs through a FrameStream (poll, keep-alive, server lookup,
// chat message).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "wsclient/frame.h"

namespace wsclient {

// Message codes: the first int32 of every body.
namespace msg {
constexpr int32_t session_control = 1;  // an int16 sub-command follows

// Short administration commands and the group-server address request.
constexpr int32_t admin_3 = 3;
constexpr int32_t admin_7 = 7;
constexpr int32_t admin_10 = 10;
constexpr int32_t admin_13 = 13;
constexpr int32_t admin_14 = 14;

// Remote query.
constexpr int32_t query = 0x10001;
constexpr int32_t execute = 0x10002;
constexpr int32_t result_chunk = 0x10004;
constexpr int32_t last_result_chunk = 0x10005;
constexpr int32_t executed = 0x10006;
constexpr int32_t execute_list = 0x10007;
constexpr int32_t recordset_query = 0x10008;
constexpr int32_t recordset_path = 0x10009;
constexpr int32_t admin_request = 0x1000A;
constexpr int32_t admin_reply_b = 0x1000B;
constexpr int32_t admin_reply_c = 0x1000C;
constexpr int32_t statement_batch = 0x1000D;
constexpr int32_t prepared_query_out = 0x1000E;
constexpr int32_t prepared_query = 0x1000F;
constexpr int32_t query_failed = 0x1FFFF;  // followed by the server's error text

// File transfer (first and last code of each range).
constexpr int32_t upload_first = 0x20001;
constexpr int32_t upload_last = 0x20006;
constexpr int32_t download_first = 0x21001;
constexpr int32_t download_last = 0x21006;
constexpr int32_t delete_first = 0x22001;
constexpr int32_t delete_last = 0x22003;
constexpr int32_t folder_upload = 0x23001;
constexpr int32_t folder_download = 0x23002;

constexpr int32_t poll = 0x40001;

// Messages, notices and their services.
constexpr int32_t chat_message = 0x50001;
constexpr int32_t list_servers = 0x50003;
constexpr int32_t keyed_list = 0x50004;
constexpr int32_t list_query = 0x50005;
constexpr int32_t presence_query = 0x50006;
constexpr int32_t presence = 0x50007;
constexpr int32_t message_74 = 0x50008;
constexpr int32_t server_lookup = 0x5000A;
constexpr int32_t received_file_state = 0x5000E;
constexpr int32_t message_76 = 0x50010;
constexpr int32_t files_changed = 0x50012;
constexpr int32_t new_file = 0x50013;
constexpr int32_t register_sent_file = 0x50014;
constexpr int32_t deliver_file_offer = 0x50015;
constexpr int32_t message_83 = 0x50016;
constexpr int32_t logged_in_elsewhere = 0x50017;
constexpr int32_t keep_alive = 0x5001A;
constexpr int32_t request_116 = 0x5001C;
constexpr int32_t forced_logout = 0x5001D;
constexpr int32_t request_117 = 0x5001E;
constexpr int32_t request_118 = 0x5001F;
constexpr int32_t string_list = 0x50020;
constexpr int32_t foreign_file_info = 0x50021;

constexpr int32_t file_notice_base = 0x60001;  // never sent
constexpr int32_t files_changed_2 = 0x60007;
}  // namespace msg

// Sub-commands of session control.
enum class SessionCommand : int16_t {
    login = 1,
    attach = 2,
    foreign_file_access = 5,
    list = 6,
    foreign_access = 8,
};

// Session-control replies: status 2 is success.
constexpr int32_t session_ok = 2;
constexpr int32_t login_already_logged_in = 0xF002;
constexpr int32_t login_not_admin = 0xF003;
// Refused for a while (too many failed logins); a string follows that says for how long.
constexpr int32_t login_refused_for_now = 0xF004;
// The server could not check the login (its own failure); a string follows that says so.
constexpr int32_t login_not_checked = 0xF005;

// Base of the message objects. encode() writes the code and the fields, decode() reads the
// fields that follow the code. Both check the exact encoded size before touching a byte:
// a short buffer throws QZException -1 "IMsgBase err".
class IMsgBase {
  public:
    virtual ~IMsgBase() = default;
    virtual int max_size() const { return 4096; }
    virtual int encode(uint8_t* buffer, int capacity) const = 0;
    virtual int decode(const uint8_t* buffer, int length) = 0;

    int32_t reserved = 0;  // never sent
    int32_t type;

    bool operator==(const IMsgBase&) const = default;

  protected:
    explicit IMsgBase(int32_t code) : type(code) {}
    IMsgBase(const IMsgBase&) = default;
    IMsgBase& operator=(const IMsgBase&) = default;
};

[[noreturn]] void throw_msg_error();

// Encoding shared by every shape: Derived lists its fields once in fields(visitor).
template <class Derived>
class Shape : public IMsgBase {
  public:
    // Bytes of the fields after the code.
    size_t body_size() const;
    int encode(uint8_t* buffer, int capacity) const override;
    int decode(const uint8_t* buffer, int length) override;
    bool operator==(const Shape&) const = default;

  protected:
    using IMsgBase::IMsgBase;
    // Encoding only reads the fields; fields() is written once for both directions.
    Derived& self() const { return const_cast<Derived&>(static_cast<const Derived&>(*this)); }
};

// Shape T: a tagged pair. Codes 0x60007, 0x50008, 0x5000E.
struct TaggedPair : Shape<TaggedPair> {
    explicit TaggedPair(int32_t code = msg::files_changed_2) : Shape(code) {}
    int32_t a = 0;
    int32_t b = 0;
    template <class F>
    void fields(F&& f) {
        f(a), f(b);
    }
    bool operator==(const TaggedPair&) const = default;
};

// Shape O: one value. Codes 0x50012, 0x50010.
struct OneValue : Shape<OneValue> {
    explicit OneValue(int32_t code = msg::files_changed) : Shape(code) {}
    int32_t value = 0;
    template <class F>
    void fields(F&& f) {
        f(value);
    }
    bool operator==(const OneValue&) const = default;
};

// Shape P: a friend's presence, server to client.
struct PresenceNotice : Shape<PresenceNotice> {
    PresenceNotice() : Shape(msg::presence) {}
    int32_t server_id = 0;
    std::string division;
    int32_t user_id = 0;
    int32_t state = 0;
    template <class F>
    void fields(F&& f) {
        f(server_id), f(division), f(user_id), f(state);
    }
    bool operator==(const PresenceNotice&) const = default;
};

// The most content bytes one chat message carries; the work servers refuse more, also when
// relaying. A 1920 x 1080 picture at 32 bits a pixel (8.3 MB) fits with room to spare.
constexpr size_t chat_content_limit = size_t{16} << 20;

// Shape M: a chat message, both directions.
struct ChatMessage : Shape<ChatMessage> {
    ChatMessage() : Shape(msg::chat_message) {}
    int32_t to_server_id = 0;
    std::string to_division;
    int32_t to_user_id = 0;
    int32_t from_server_id = 0;
    std::string from_division;
    int32_t from_user_id = 0;
    std::string from_user_name;
    std::string content;
    int32_t time = 0;  // the server's clock; 0 when sent
    int32_t extra = 0;
    template <class F>
    void fields(F&& f) {
        f(to_server_id), f(to_division), f(to_user_id), f(from_server_id), f(from_division),
            f(from_user_id), f(from_user_name), f(content), f(time), f(extra);
    }
    // The exact encoded size with its code.
    int max_size() const override { return static_cast<int>(body_size()) + 4; }
    bool operator==(const ChatMessage&) const = default;
};

// Shape F: a file notice. The base sets 0x60001, which is never sent.
struct FileNotice : Shape<FileNotice> {
    FileNotice() : Shape(msg::file_notice_base) {}
    int32_t to_server_id = 0;
    std::string to_division;
    int32_t to_user_id = 0;
    std::string text1;
    int32_t from_server_id = 0;
    std::string from_division;
    int32_t from_user_id = 0;
    std::string from_user_name;
    int32_t value1 = 0;
    int32_t value2 = 0;
    std::string file_name;
    std::string text2;
    int32_t file_size = 0;
    std::string remark;
    int32_t time = 0;
    int32_t value3 = 0;
    int32_t send_msg_id = 0;
    int32_t value4 = 0;
    int32_t value5 = 0;
    template <class F>
    void fields(F&& f) {
        f(to_server_id), f(to_division), f(to_user_id), f(text1), f(from_server_id),
            f(from_division), f(from_user_id), f(from_user_name), f(value1), f(value2),
            f(file_name), f(text2), f(file_size), f(remark), f(time), f(value3), f(send_msg_id),
            f(value4), f(value5);
    }
    bool operator==(const FileNotice&) const = default;

  protected:
    explicit FileNotice(int32_t code) : Shape(code) {}
};

// The new-file notice, server to client.
struct NewFileNotice : FileNotice {
    NewFileNotice() : FileNotice(msg::new_file) {}
};

// A file offer delivered to the recipient's server.
struct FileOffer : FileNotice {
    FileOffer() : FileNotice(msg::deliver_file_offer) {}
};

// Shape W: registration of a sent file. The sending service gives the fields their meaning.
struct SentFileRecord : Shape<SentFileRecord> {
    SentFileRecord() : Shape(msg::register_sent_file) {}
    std::string text1;
    int32_t number1 = 0;
    int32_t number2 = 0;
    std::string text2;
    std::string text3;
    int32_t number3 = 0;
    std::string text4;
    int32_t number4 = 0;
    int32_t number5 = 0;
    int32_t number6 = 0;
    int32_t number7 = 0;
    template <class F>
    void fields(F&& f) {
        f(text1), f(number1), f(number2), f(text2), f(text3), f(number3), f(text4), f(number4),
            f(number5), f(number6), f(number7);
    }
    bool operator==(const SentFileRecord&) const = default;
};

// Writes the fields of m (not its code) to a stream, and reads them back field by field.
template <class M>
void write_fields(FrameStream& out, M& m) {
    m.fields([&](auto& field) {
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>)
            out.write_string(field);
        else
            out.write_int32(field);
    });
}
template <class M>
void read_fields(FrameStream& in, M& m) {
    m.fields([&](auto& field) {
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>)
            in.read_string(field);
        else
            field = in.read_int32();
    });
}

// Poll notices that carry no IMsgBase shape.
struct LoggedInElsewhere {
    std::string where;  // the other login's address
    bool operator==(const LoggedInElsewhere&) const = default;
};
struct ForcedLogout {
    bool operator==(const ForcedLogout&) const = default;
};
// A code the client does not know; ignored by whoever polls.
struct UnknownNotice {
    int32_t code = 0;
    bool operator==(const UnknownNotice&) const = default;
};

using Notice = std::variant<std::monostate, ChatMessage, PresenceNotice, OneValue, NewFileNotice,
                            TaggedPair, LoggedInElsewhere, ForcedLogout, UnknownNotice>;

struct PollReply {
    int32_t count = 0;
    int32_t server_time = 0;
    Notice notice;  // monostate when count is 0
};

// One poll: request, flush, reply. Chat messages are read field by field from the stream;
// the shaped notices are decoded from the rest of the frame that carried their code.
void send_poll(FrameStream& s, std::string_view division, int32_t user_id);
PollReply read_poll_reply(FrameStream& s);
PollReply poll(FrameStream& s, std::string_view division, int32_t user_id);

// Keep-alive: the server's int32 status (1 = alive).
int32_t keep_alive(FrameStream& s);

// Sends a chat message: code, flush, the ten fields, flush. On acceptance (status 1) the
// server's time is stored in m.time. Returns the status.
int32_t send_chat_message(FrameStream& s, ChatMessage& m);

// Server lookup: code, flush, id, flush; the echo must equal server_id.
struct ServerAddress {
    std::string ip;
    uint16_t port = 0;  // sent as int16, read unsigned
    int32_t value = 0;
};
// False (rest of the reply unread) when the echoed id differs.
bool server_lookup(FrameStream& s, int32_t server_id, ServerAddress& out);

}  // namespace wsclient
