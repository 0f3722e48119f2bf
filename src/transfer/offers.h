// Carrying a file from one user to another: the sent-file record on the sender's server, the
// offer delivered to the recipient's server, the chat message that shows it, and the states
// of received files. The file itself stays on the sender's server; the recipient downloads it
// from there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/progress.h"
#include "wsclient/connection.h"
#include "wsclient/messages.h"

namespace transfer {

// What a file offer carries inside a chat message's content (big-endian).
struct OfferContent {
    int32_t file_server = 0;  // the server that holds the file
    int32_t send_msg_id = 0;  // the offer as the recipient's t_recv_files knows it
    std::string file_name;    // GBK
    int32_t size = 0;
};
constexpr int16_t content_structured = 2;
constexpr int16_t content_file_offer = 2;
// 20 bytes plus the name.
std::string encode_offer_content(const OfferContent& offer);
// Nothing when content is not a complete file offer.
std::optional<OfferContent> decode_offer_content(std::string_view content);

// One party of an offer or a chat message.
struct Party {
    int32_t server_id = 0;
    std::string division;  // GBK
    int32_t user_id = 0;
    std::string user_name;  // GBK
};

// The stored file as SYS_UPFILE describes it.
struct StoredFile {
    int32_t file_id = 0;
    std::string file_name;  // GBK
    std::string md5;        // 32 hexadecimal digits
    int32_t size = 0;
    bool folder = false;
};

// Failure value of register_sent_file and deliver_file_offer: no answer arrived or the
// failure was shown. The server's own results (0 = accepted) pass through unchanged.
constexpr int32_t offer_failed = -1;

// Services. conn may be null: a connection of their own is attached to the session and closed
// before they return. Each holds the connection's lock for its exchange and shows its own
// failures.

// 0x50014: the result (0 = accepted) and the record's id in *sent_file_id.
int32_t register_sent_file(wsclient::WorkConnection* conn, std::string_view division,
                           int32_t user_id, int32_t file_id, std::string_view file_name,
                           std::string_view md5, int32_t size, std::string_view remark,
                           int32_t flag, int32_t* sent_file_id, int32_t folder);
// 0x50008: true when the server answers 1.
bool message_74(wsclient::WorkConnection* conn, int32_t a, int32_t b);
// 0x5000E: sets the state of a t_recv_files row (1 notified, 2 downloaded).
bool set_received_file_state(wsclient::WorkConnection* conn, int32_t record_id, int32_t state);
// 0x50010: the first value of the answer, 0 on failure.
int32_t message_76(wsclient::WorkConnection* conn, int32_t a);
// 0x50001 with a file-offer content: true when delivered.
bool send_offer_message(wsclient::WorkConnection* conn, int32_t from_server,
                        std::string_view from_division, int32_t from_user,
                        std::string_view from_user_name, int32_t to_server,
                        std::string_view to_division, int32_t to_user, int32_t offer_id,
                        std::string_view file_name, int32_t size);
// 0x50015: the result (0 = accepted) and the offer's id on the recipient's server.
int32_t deliver_file_offer(wsclient::WorkConnection* conn, const Party& to, const Party& from,
                           int32_t file_id, int32_t file_server, std::string_view file_name,
                           std::string_view md5, int32_t size, std::string_view remark,
                           int32_t sent_file_id, int32_t* send_msg_id, int32_t folder);
// 0x50016: the answer's values. *out gets a new array (released with release_array) only
// when the answer holds at least one value; *count is 0 after any failure.
void message_83(wsclient::WorkConnection* conn, int32_t a, std::string_view text, int32_t** out,
                int32_t* count);
// The values of one 0x50016 answer body; at most body / 4 - 1 of them.
std::vector<int32_t> parse_message_83_answer(const std::vector<uint8_t>& body);

// The whole sending sequence on one connection of its own: upload, read the stored file's
// row, register it, deliver the offer and send the chat message that shows it. Throws
// QZException: a refused step carries the server's result in its text.
struct SentOffer {
    StoredFile file;
    int32_t sent_file_id = 0;
    int32_t send_msg_id = 0;
};
SentOffer send_file_or_throw(const Party& to, const std::string& path, std::string_view remark,
                             Progress& progress);

// The chat message fields from one party to another; time and the last field are 0.
wsclient::ChatMessage chat_message_to(const Party& to, const Party& from, std::string content);

// Any chat message over conn (null: a connection of its own): true when the server accepted
// it, its time then in m.time. Throws QZException.
bool send_chat_or_throw(wsclient::WorkConnection* conn, wsclient::ChatMessage& m);

// The chat text message (format 1) to one user; throws QZException, false when refused.
bool send_text_or_throw(const Party& to, std::string_view text);

// A received offer, as the recipient's t_recv_files row holds it.
struct ReceivedOffer {
    int32_t id = 0;  // the row's id
    int32_t from_server_id = 0;
    std::string from_division;
    int32_t from_user_id = 0;
    std::string from_user_name;
    int32_t send_msg_id = 0;
    int32_t file_id = 0;
    std::string md5;
    std::string file_name;
    int32_t size = 0;
    bool folder = false;
    int32_t state = 0;
};
// The user's row with this id (not deleted); nothing when there is none.
std::optional<ReceivedOffer> find_received_offer(int32_t record_id);
// The row the notice's (send_msg_id, from_server_id) names, with del_flag 0.
std::optional<int32_t> find_offer_row(int32_t send_msg_id, int32_t from_server_id);

// Downloads the offered file from the server that holds it, the MD5 checked, into folder
// (native) and marks the offer downloaded. Returns the local path. Throws QZException.
std::string fetch_offer_or_throw(const ReceivedOffer& offer, const std::string& folder,
                                 Progress& progress);

}  // namespace transfer
