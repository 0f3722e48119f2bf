/*
 * Sends a file to another user as an offer and, on the receiving side, finds such an offer and
 * downloads it. Sending is a chain in which each step needs a number from the one before: the
 * upload gives the file id, registering it gives the registration number, delivering gives the
 * message number, and a chat message carries that last number to the recipient. Receiving reads
 * the offer's row, connects to the server that holds the file, downloads, and then sets the row's
 * state to 2. Functions ending in _or_throw let exceptions out, while the wrappers around them go
 * through shown_or with a fallback result. Requests hold a LockedConnection for one exchange only,
 * so other work may come between two steps.
 */
#include "transfer/offers.h"

#include <algorithm>
#include <memory>

#include "platform/text.h"
#include "transfer/download.h"
#include "transfer/folders.h"
#include "transfer/requests.h"
#include "transfer/upload.h"
#include "wsclient/config_store.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"
#include "wsclient/query.h"
#include "wsclient/session.h"

namespace transfer {

using wsclient::QZException;
using wsclient::shown_or;
using wsclient::WorkConnection;

namespace {

// Gives an empty text when no configuration is loaded, where config_int gives the caller's
// fallback.
std::string config_text(std::string_view key) {
    wsclient::ConfigStore* c = wsclient::current_config();
    return c ? c->get(key, "") : std::string();
}
int config_int(std::string_view key, int fallback) {
    wsclient::ConfigStore* c = wsclient::current_config();
    return c ? c->get_int(key, fallback) : fallback;
}

// The one who is logged in, as offers and chat messages name the sender.
Party me() {
    // Without a configuration both ids are -1 and both texts empty; nothing here refuses to go on
    // with such a sender.
    return {config_int("workserver_id", -1), config_text("division"), config_int("user_id", -1),
            config_text("user_name")};
}

// An answer of a 0x5xxxx request: its first int32 and what follows.
struct StatusAnswer {
    int32_t status = 0;
    int32_t value = 0;
};
// Reads in wire order, status first. value_wanted must be false for requests whose answer is read
// for its status alone, since the second read needs four more bytes.
StatusAnswer status_and_value(const Answer& a, bool value_wanted) {
    wsclient::BodyReader in(a.body.data(), a.body.size());
    StatusAnswer s;
    s.status = in.int32();
    if (value_wanted) s.value = in.int32();
    return s;
}

// Sends m and gives its answer's status, the value that comes with it going to *value;
// offer_failed when no answer came.
int32_t status_exchange(int socket, const wsclient::IMsgBase& m, int32_t* value) {
    Answer a = flat_exchange(socket, m, max_trans());
    // Without an answer *value stays as the caller left it. With one it is set whatever the status
    // says, so callers must look at the status first.
    if (!a.arrived) return offer_failed;
    StatusAnswer s = status_and_value(a, true);
    if (value) *value = s.value;
    return s.status;
}

// The result cells of a query on the client's own tables, one vector per row.
std::vector<std::vector<std::string>> rows_of(std::string_view sql,
                                              const std::vector<wsclient::BindValue>& binds,
                                              WorkConnection* conn = nullptr) {
    int32_t st = wsclient::prepare(wsclient::join_scope("000", "0000"), "", sql);
    // Binding positions count from 0 while the SQL names its parameters from 1: binds[0] fills :1.
    for (size_t i = 0; i < binds.size(); ++i) wsclient::bind(st, static_cast<int32_t>(i), binds[i]);
    int32_t h = wsclient::execute_query(st, conn);
    // The result is taken out of the table under its handle, and the cells are copied into
    // strings, so the returned rows do not depend on it.
    auto owned = wsclient::query_tables().results.take(h);
    if (!owned) throw QZException(wsclient::err_sql);
    std::vector<std::vector<std::string>> rows;
    for (int32_t r = 0; r < owned->rows; ++r) {
        std::vector<std::string> row;
        for (int16_t c = 0; c < owned->columns; ++c) row.push_back(owned->cell(r, c));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Never throws: "42" gives 42, while an empty cell or one that does not begin with a number gives
// 0.
int32_t to_int(const std::string& cell) {
    try {
        return static_cast<int32_t>(std::stol(cell));
    } catch (...) {
        return 0;
    }
}

// Records with the server that this user sends the stored file. The number that comes with the
// answer goes to sent_file_id and is what deliver_or_throw needs next. The result is the server's
// status, 0 for success as send_file_or_throw reads it, or offer_failed without an answer.
int32_t register_or_throw(WorkConnection* conn, std::string_view division, int32_t user_id,
                          const StoredFile& f, std::string_view remark, int32_t flag,
                          int32_t* sent_file_id) {
    LockedConnection c(conn);
    wsclient::SentFileRecord m;
    m.text1 = division;
    m.number1 = user_id;
    m.number2 = f.file_id;
    m.text2 = f.file_name;
    m.text3 = f.md5;
    m.number3 = f.size;
    m.text4 = remark;
    m.number6 = flag;
    m.number7 = f.folder ? 1 : 0;
    return status_exchange(c.socket(), m, sent_file_id);
}

// Hands the recipient a reference to the file, not its bytes: file id and file server together say
// where to fetch it. sent_file_id ties the offer to its registration, so register_or_throw has to
// come first. The number that comes with the answer goes to send_msg_id, which the chat message
// then carries.
int32_t deliver_or_throw(WorkConnection* conn, const Party& to, const Party& from,
                         const StoredFile& f, int32_t file_server, std::string_view remark,
                         int32_t sent_file_id, int32_t* send_msg_id) {
    LockedConnection c(conn);
    wsclient::FileOffer m;
    m.to_server_id = to.server_id;
    m.to_division = to.division;
    m.to_user_id = to.user_id;
    m.text1 = to.user_name;
    m.from_server_id = from.server_id;
    m.from_division = from.division;
    m.from_user_id = from.user_id;
    m.from_user_name = from.user_name;
    m.value1 = f.file_id;
    m.value2 = file_server;
    m.file_name = f.file_name;
    m.text2 = f.md5;
    m.file_size = f.size;
    m.remark = remark;
    m.value3 = sent_file_id;
    m.value5 = f.folder ? 1 : 0;
    return status_exchange(c.socket(), m, send_msg_id);
}

// A chat message through a stream: true when the server answers 1.
bool chat_or_throw(WorkConnection* conn, wsclient::ChatMessage& m) {
    // The lock has to outlive the stream, which uses its socket; being declared first, it is
    // destroyed last.
    LockedConnection c(conn);
    wsclient::FrameStream s(c.socket(), static_cast<int32_t>(max_trans()));
    return wsclient::abort_as_broken([&] { return wsclient::send_chat_message(s, m) == 1; });
}

// The recipient's user_name is not copied, so callers may leave it empty, as send_offer_message
// does.
wsclient::ChatMessage chat_to(const Party& to, const Party& from, std::string content) {
    wsclient::ChatMessage m;
    m.to_server_id = to.server_id;
    m.to_division = to.division;
    m.to_user_id = to.user_id;
    m.from_server_id = from.server_id;
    m.from_division = from.division;
    m.from_user_id = from.user_id;
    m.from_user_name = from.user_name;
    m.content = std::move(content);
    return m;
}

// A T-shaped request whose answer 1 means done.
bool pair_done_or_throw(WorkConnection* conn, int32_t code, int32_t a, int32_t b) {
    LockedConnection c(conn);
    wsclient::TaggedPair m(code);
    m.a = a;
    m.b = b;
    Answer answer = flat_exchange(c.socket(), m, max_trans());
    // A missing answer and a status other than 1 both give false, so callers cannot tell a refusal
    // from silence.
    return answer.arrived && status_and_value(answer, false).status == 1;
}

// A connection to the server that holds a file: attached when it is the own server, opened
// with the file's token otherwise.
std::unique_ptr<WorkConnection> open_file_server_or_throw(int32_t server_id, int32_t file_id,
                                                          std::string_view token) {
    wsclient::ServerAddress a;
    // The address is looked up even for the own server, which then does not use it: a server that
    // cannot be found stops the download either way.
    if (!wsclient::lookup_server_or_throw(nullptr, server_id, a))
        throw QZException(wsclient::err_friend_server_down);
    if (server_id == config_int("workserver_id", -1)) return wsclient::attached_connection();
    auto c = std::make_unique<WorkConnection>(a.ip, a.port);
    // Opened before it is returned, so a caller gets a connection ready for this one file; if
    // opening throws, the unique_ptr frees the object.
    c->open_foreign_file(file_id, token);
    return c;
}

}  // namespace

// Two int16 marks come first, then server, message number, name and size. decode_offer_content
// reads in exactly this order, so a change here must be made there too.
std::string encode_offer_content(const OfferContent& offer) {
    BodyWriter w;
    w.int16(content_structured).int16(content_file_offer);
    w.int32(offer.file_server).int32(offer.send_msg_id).string(offer.file_name).int32(offer.size);
    return w.bytes();
}

std::optional<OfferContent> decode_offer_content(std::string_view content) {
    try {
        wsclient::BodyReader in(content.data(), content.size());
        // The second mark is read only when the first one matches. Content with other marks is not
        // an error, just not an offer.
        if (in.int16() != content_structured || in.int16() != content_file_offer)
            return std::nullopt;
        OfferContent o;
        o.file_server = in.int32();
        o.send_msg_id = in.int32();
        o.file_name = in.string();
        o.size = in.int32();
        return o;
    } catch (const QZException&) {
        // Content too short for the fields ends up here as well, so a caller can try this on a
        // chat message without knowing its kind.
        return std::nullopt;
    }
}

int32_t register_sent_file(WorkConnection* conn, std::string_view division, int32_t user_id,
                           int32_t file_id, std::string_view file_name, std::string_view md5,
                           int32_t size, std::string_view remark, int32_t flag,
                           int32_t* sent_file_id, int32_t folder) {
    // Any nonzero folder counts as true and goes out as 1.
    StoredFile f{file_id, std::string(file_name), std::string(md5), size, folder != 0};
    return shown_or(offer_failed, [&] {
        return register_or_throw(conn, division, user_id, f, remark, flag, sent_file_id);
    });
}

bool message_74(WorkConnection* conn, int32_t a, int32_t b) {
    return shown_or(false,
                    [&] { return pair_done_or_throw(conn, wsclient::msg::message_74, a, b); });
}

bool set_received_file_state(WorkConnection* conn, int32_t record_id, int32_t state) {
    return shown_or(false, [&] {
        // The pair carries the state first and the record id second, the reverse of this
        // function's parameters; swapping them would address the wrong record.
        return pair_done_or_throw(conn, wsclient::msg::received_file_state, state, record_id);
    });
}

int32_t message_76(WorkConnection* conn, int32_t a) {
    return shown_or(0, [&] {
        LockedConnection c(conn);
        wsclient::OneValue m(wsclient::msg::message_76);
        m.value = a;
        Answer answer = flat_exchange(c.socket(), m, max_trans());
        // 0 stands for no answer and for a failure as well as for a status of 0.
        return answer.arrived ? status_and_value(answer, false).status : 0;
    });
}

bool send_offer_message(WorkConnection* conn, int32_t from_server, std::string_view from_division,
                        int32_t from_user, std::string_view from_user_name, int32_t to_server,
                        std::string_view to_division, int32_t to_user, int32_t offer_id,
                        std::string_view file_name, int32_t size) {
    return shown_or(false, [&] {
        Party to{to_server, std::string(to_division), to_user, {}};
        Party from{from_server, std::string(from_division), from_user, std::string(from_user_name)};
        // The sender's server is also named as the file's server, so this fits only files stored
        // on from_server.
        OfferContent o{from_server, offer_id, std::string(file_name), size};
        auto m = chat_to(to, from, encode_offer_content(o));
        return chat_or_throw(conn, m);
    });
}

int32_t deliver_file_offer(WorkConnection* conn, const Party& to, const Party& from,
                           int32_t file_id, int32_t file_server, std::string_view file_name,
                           std::string_view md5, int32_t size, std::string_view remark,
                           int32_t sent_file_id, int32_t* send_msg_id, int32_t folder) {
    StoredFile f{file_id, std::string(file_name), std::string(md5), size, folder != 0};
    return shown_or(offer_failed, [&] {
        return deliver_or_throw(conn, to, from, f, file_server, remark, sent_file_id, send_msg_id);
    });
}

std::vector<int32_t> parse_message_83_answer(const std::vector<uint8_t>& body) {
    wsclient::BodyReader in(body.data(), body.size());
    int32_t n = in.int32();
    // No more than the frame can hold: a count beyond it is a malformed answer.
    if (n < 0 || static_cast<size_t>(n) > body.size() / 4 - 1) wsclient::throw_msg_error();
    std::vector<int32_t> values(static_cast<size_t>(n));
    for (auto& v : values) v = in.int32();
    return values;
}

void message_83(WorkConnection* conn, int32_t a, std::string_view text, int32_t** out,
                int32_t* count) {
    // Cleared before anything can fail, so a caller sees 0 on every path that hands over no array.
    // *out is not touched on those paths, so go by the count.
    if (count) *count = 0;
    shown_or(0, [&] {
        LockedConnection c(conn);
        BodyWriter w;
        w.int32(wsclient::msg::message_83).int32(a).string(text);
        Answer answer = flat_exchange(c.socket(), w.bytes(), max_trans());
        if (!answer.arrived) return 0;
        auto values = parse_message_83_answer(answer.body);
        // With a null out the count stays 0 even when values came, because it describes the array
        // handed over. That array comes from new_array and belongs to the caller, who releases it
        // with release_array.
        if (!values.empty() && out) {
            int32_t* array = new_array<int32_t>(values.size());
            if (!array) throw QZException(wsclient::err_no_resources);
            std::copy(values.begin(), values.end(), array);
            *out = array;
            if (count) *count = static_cast<int32_t>(values.size());
        }
        return 0;
    });
}

// Runs upload, registration, delivery and chat message on one connection. Nothing is undone when a
// later step fails: what earlier steps stored stays on the server, and the exception's text names
// it. Calling again starts over with a new upload.
SentOffer send_file_or_throw(const Party& to, const std::string& path, std::string_view remark,
                             Progress& progress) {
    const Party from = me();
    std::unique_ptr<WorkConnection> conn = wsclient::attached_connection();
    SentOffer sent;
    // Only a result of exactly 1 takes the folder path; with any other the path goes to the file
    // upload, which has to report what is wrong with it.
    const bool folder = is_folder(path) == 1;
    sent.file.file_id = folder ? upload_folder_or_throw(conn.get(), path, progress)
                               : upload_file_or_throw(conn.get(), path, progress);
    sent.file.folder = folder;
    if (sent.file.file_id == -1) throw QZException(wsclient::err_upload_refused);

    // The upload gives only an id, so size, digest and name are read back from the server's row.
    // Registration, offer and chat message then all carry the values the server stored.
    auto rows = rows_of("select filesize, md5sum, filename from SYS_UPFILE where id = :1",
                        {wsclient::BindValue::of_int(sent.file.file_id)}, conn.get());
    if (rows.size() != 1) throw QZException(wsclient::err_file_info);
    sent.file.size = to_int(rows[0][0]);
    sent.file.md5 = rows[0][1];
    sent.file.file_name = rows[0][2];

    // A refusal says which step the server refused and what stays behind on it.
    const std::string kept = std::to_string(sent.file.file_id);
    int32_t r = register_or_throw(conn.get(), from.division, from.user_id, sent.file, remark, 1,
                                  &sent.sent_file_id);
    if (r != 0)
        throw QZException(0, platform::gbk("服务器拒绝登记发送的文件（结果" + std::to_string(r) +
                                           "）；文件已上传，留在服务器上，文件号" + kept));
    // The upload went to the sender's own server, hence from.server_id as the file server.
    r = deliver_or_throw(conn.get(), to, from, sent.file, from.server_id, remark, sent.sent_file_id,
                         &sent.send_msg_id);
    if (r != 0) {
        // offer_failed is tested first because it is a local result for a missing answer, not a
        // status from the server.
        const std::string why = r == offer_failed ? "没有收到服务器的回答"
                                : r == 2          ? "收件人的服务器无法连接（结果2）"
                                         : "服务器拒绝把文件交给收件人（结果" + std::to_string(r) +
                                               "，收件人不存在或登记已失效）";
        throw QZException(0, platform::gbk(why + "；文件和它的登记留在服务器上，文件号" + kept +
                                           "，登记号" + std::to_string(sent.sent_file_id)));
    }
    OfferContent o{from.server_id, sent.send_msg_id, sent.file.file_name, sent.file.size};
    auto m = chat_to(to, from, encode_offer_content(o));
    // By now the recipient has the offer and only the notice is missing. The text says so, because
    // sending again would deliver a second offer.
    if (!chat_or_throw(conn.get(), m))
        throw QZException(
            0, platform::gbk("文件已交给收件人（收件号" + std::to_string(sent.send_msg_id) +
                             "），但告诉他的消息没有送达；文件号" + kept));
    return sent;
}

wsclient::ChatMessage chat_message_to(const Party& to, const Party& from, std::string content) {
    return chat_to(to, from, std::move(content));
}

bool send_chat_or_throw(WorkConnection* conn, wsclient::ChatMessage& m) {
    return chat_or_throw(conn, m);
}

bool send_text_or_throw(const Party& to, std::string_view text) {
    BodyWriter content;
    content.int16(1);
    std::string bytes = content.bytes();
    // The text follows the two-byte kind without a length and runs to the end of the content: "hi"
    // makes four bytes. It is not converted, so the caller must pass it in the encoding the
    // recipient expects.
    bytes.append(text);
    auto m = chat_to(to, me(), bytes);
    return chat_or_throw(nullptr, m);
}

// The query also asks for the logged-in division and user, so a record that belongs to someone
// else gives nothing, just like a deleted or unknown one.
std::optional<ReceivedOffer> find_received_offer(int32_t record_id) {
    const Party self = me();
    auto rows = rows_of(
        "select id, from_server_id, from_div, from_user_id, from_user_name, send_msg_id, "
        "file_id, file_md5, file_name, file_size, type, state from t_recv_files "
        "where id = :1 and to_div = :2 and to_user_id = :3 and del_flag = 0",
        {wsclient::BindValue::of_int(record_id),
         wsclient::BindValue::of_text(self.division.data(),
                                      static_cast<int32_t>(self.division.size())),
         wsclient::BindValue::of_int(self.user_id)});
    if (rows.size() != 1) return std::nullopt;
    const auto& r = rows[0];
    ReceivedOffer o;
    // The indexes follow the column order of the select above; a column added in the middle shifts
    // those after it.
    o.id = to_int(r[0]);
    o.from_server_id = to_int(r[1]);
    o.from_division = r[2];
    o.from_user_id = to_int(r[3]);
    o.from_user_name = r[4];
    o.send_msg_id = to_int(r[5]);
    o.file_id = to_int(r[6]);
    o.md5 = r[7];
    o.file_name = r[8];
    o.size = to_int(r[9]);
    o.folder = to_int(r[10]) != 0;  // any type but 0 is a folder
    o.state = to_int(r[11]);
    return o;
}

// Turns the two numbers a chat offer carries into the local record's id, which find_received_offer
// takes. The message number is looked up together with the server, and anything but a single match
// gives nothing.
std::optional<int32_t> find_offer_row(int32_t send_msg_id, int32_t from_server_id) {
    auto rows = rows_of(
        "select id from t_recv_files t where send_msg_id = :1 and from_server_id = :2 and "
        "del_flag = 0",
        {wsclient::BindValue::of_int(send_msg_id), wsclient::BindValue::of_int(from_server_id)});
    if (rows.size() != 1) return std::nullopt;
    return to_int(rows[0][0]);
}

std::string fetch_offer_or_throw(const ReceivedOffer& offer, const std::string& folder,
                                 Progress& progress) {
    std::string dir = folder;
    // The empty test has to come first, since back() on an empty string is undefined. "/a" becomes
    // "/a/", and "/a/" stays.
    if (dir.empty() || dir.back() != '/') dir += '/';
    // Checked before a connection is opened, so a name that is refused costs no download and never
    // becomes part of a path.
    const std::string name = checked_name(offer.file_name, wsclient::err_download_refused);
    // The offer's MD5 serves as the token that opens a file on another server; for a plain file it
    // is also passed to the download below.
    auto conn = open_file_server_or_throw(offer.from_server_id, offer.file_id, offer.md5);
    if (offer.folder) {
        // The folder download takes the name as the server sent it (GBK).
        download_folder_or_throw(conn.get(), offer.file_id, dir, offer.file_name, progress);
    } else {
        const std::string target = dir + name;
        download_offered_file_or_throw(conn.get(), offer.file_id, dir, target, offer.md5, progress);
    }
    // The file server's connection is closed first; the state request goes without it, by way of a
    // null connection.
    conn.reset();
    // Reached only when the download did not throw, so state 2 is not set for a failed one. If
    // this request fails, the exception comes although the file is already in its place.
    if (!pair_done_or_throw(nullptr, wsclient::msg::received_file_state, 2, offer.id))
        throw QZException(0, "0x5000E: 0");
    return dir + name;
}

}  // namespace transfer
