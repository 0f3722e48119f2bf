#include "messages.h"

#include <charconv>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <set>
#include <variant>
#include <vector>

#include "platform/text.h"
#include "transfer/folder_tree.h"
#include "transfer/offers.h"
#include "transfer/progress.h"
#include "wsclient/config_store.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"
#include "wsclient/session.h"

namespace qzcli {
namespace {

using wsclient::QZException;

bool parse_int(std::string_view s, int32_t& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

wsclient::ConfigStore& config() {
    return *wsclient::current_config();
}

// A bind of the friend lookup: an integer, or a GBK text.
struct Bind {
    bool text = false;
    int32_t number = 0;
    std::string value;
};

// The first cell of the first row of a query on the user's own tables, through the service
// table. Nothing when no row came back; false when the query failed (shown).
bool first_cell(const Context& c, const char* sql, const std::vector<Bind>& binds,
                std::optional<std::string>& out) {
    out.reset();
    int32_t st = c.slot<qz_prepare_fn>(QZ_SLOT_PREPARE)("000", "0000", nullptr, sql);
    if (st == -1) return false;
    for (size_t i = 0; i < binds.size(); ++i) {
        auto pos = static_cast<int32_t>(i);
        const Bind& b = binds[i];
        int32_t r = b.text ? c.slot<qz_bind_text_fn>(QZ_SLOT_BIND_TEXT)(
                                 st, pos, b.value.data(), static_cast<int32_t>(b.value.size()))
                           : c.slot<qz_bind_int_fn>(QZ_SLOT_BIND_INT)(st, pos, b.number);
        if (r != 0) return false;
    }
    int32_t result = c.slot<qz_execute_query_fn>(QZ_SLOT_EXECUTE_QUERY)(st);
    if (result == -1) return false;
    int32_t rows = 0, columns = 0;
    c.slot<qz_dimensions_fn>(QZ_SLOT_DIMENSIONS)(result, &rows, &columns);
    if (rows > 0 && columns > 0) {
        int32_t length = c.slot<qz_cell_length_fn>(QZ_SLOT_CELL_LENGTH)(result, 0, 0);
        if (const char* cell = c.slot<qz_cell_text_fn>(QZ_SLOT_CELL_TEXT)(result, 0, 0))
            out = std::string(cell, static_cast<size_t>(length));
    }
    c.slot<qz_release_fn>(QZ_SLOT_RELEASE)(result);
    return true;
}

// The recipient as the offer and the chat message name it. The name is the one the user's
// friend list keeps, empty for someone who is not a friend; false when the lookup failed.
bool party_of(const Context& c, const Recipient& r, transfer::Party& out) {
    out.server_id = r.server_id;
    if (!to_gbk(r.division, out.division)) return false;
    out.user_id = r.user_id;
    std::optional<std::string> name;
    if (!first_cell(c,
                    "select t.friend_user_name from T_FRIEND t where t.user_id = :1 and "
                    "t.div_id = :2 and t.friend_server_id = :3 and t.friend_div_id = :4 and "
                    "t.friend_user_id = :5",
                    {{false, config().get_int("user_id", -1), {}},
                     {true, 0, config().get("division", "")},
                     {false, r.server_id, {}},
                     {true, 0, out.division},
                     {false, r.user_id, {}}},
                    name))
        return false;
    out.user_name = name.value_or("");
    return true;
}

// The target from the command line, its reason on standard error when it cannot be used.
bool recipient_party(const Context& c, const std::string& arg, transfer::Party& out) {
    std::optional<Recipient> r = parse_recipient(arg);
    return r && party_of(c, *r, out);
}

std::string sender(int32_t server, const std::string& division, int32_t user) {
    return std::to_string(server) + ":" + output_cell(division) + ":" + std::to_string(user);
}

// One offer line: the id fetch takes first.
void print_offer(const Context& c, int32_t id, const std::string& from, const std::string& name,
                 int32_t time, const std::string& file_name, int32_t size,
                 const std::string& remark) {
    *c.out << id << '\t' << from << '\t' << output_cell(name) << '\t' << time_text(time) << '\t'
           << output_cell(file_name) << '\t' << size << '\t' << output_cell(remark) << '\n';
}

// Drains the poll queue. Returns the exit status; what came before a failure stays printed.
class Inbox {
  public:
    explicit Inbox(const Context& c) : c_(c) {}

    int run() {
        wsclient::WorkConnection* session = wsclient::session_connection();
        const std::string division = config().get("ServerInfo@div", "");
        const int32_t user_id = config().get_int("user_id", -1);
        const int32_t capacity = wsclient::max_trans_bytes();
        try {
            // What was waiting when it began. Friends' logins and logouts may come faster
            // than one program drains them; once those are through it ends at a presence
            // change: the server keeps the last notice until the next poll shows it arrived,
            // and only such a one may come again to the next session without harm.
            int32_t waiting = -1;
            for (int32_t handled = 0;; ++handled) {
                // A stream per exchange: each reply is read from its own frame, whatever a
                // shaped notice left unread of the one before.
                wsclient::FrameStream s(session->socket_of(), capacity);
                wsclient::PollReply reply = wsclient::poll(s, division, user_id);
                if (reply.count == 0) return status_;
                if (waiting < 0) waiting = reply.count;
                if (!handle(reply.notice)) return exit_failed;
                if (handled + 1 >= waiting &&
                    std::holds_alternative<wsclient::PresenceNotice>(reply.notice))
                    return status_;
            }
        } catch (const QZException& e) {
            wsclient::show(e);
        } catch (const wsclient::StreamAborted&) {
            wsclient::show(QZException(wsclient::err_connection_broken));
        }
        return exit_failed;
    }

  private:
    // False when the session has ended.
    bool handle(const wsclient::Notice& notice) {
        if (auto* m = std::get_if<wsclient::ChatMessage>(&notice)) {
            chat(*m);
        } else if (auto* f = std::get_if<wsclient::NewFileNotice>(&notice)) {
            new_file(*f);
        } else if (auto* elsewhere = std::get_if<wsclient::LoggedInElsewhere>(&notice)) {
            std::cerr << "qzcli: this user has logged in elsewhere ("
                      << output_cell(elsewhere->where) << "); the session has ended\n";
            return false;
        } else if (std::holds_alternative<wsclient::ForcedLogout>(notice)) {
            std::cerr << "qzcli: the server has logged this user out\n";
            return false;
        }
        return true;
    }

    // The t_recv_files row a notice names, as the polling finds it.
    std::optional<int32_t> row_of(int32_t send_msg_id, int32_t from_server) {
        try {
            return transfer::find_offer_row(send_msg_id, from_server);
        } catch (const QZException&) {
            throw QZException(wsclient::err_file_info);
        }
    }

    void new_file(const wsclient::NewFileNotice& n) {
        std::optional<int32_t> id = row_of(n.send_msg_id, n.from_server_id);
        // An offer whose row is gone cannot be fetched: nothing to tell.
        if (!id) return;
        mark_seen(*id);
        if (!listed_.insert(*id).second) return;
        print_offer(c_, *id, sender(n.from_server_id, n.from_division, n.from_user_id),
                    n.from_user_name, n.time, n.file_name, n.file_size, n.remark);
    }

    // A listed offer has been shown to the user: state 1, as the polling sets it.
    void mark_seen(int32_t id) {
        if (c_.slot<qz_received_file_state_fn>(QZ_SLOT_RECEIVED_FILE_STATE)(nullptr, id, 1) != 1)
            status_ = exit_failed;
    }

    void chat(const wsclient::ChatMessage& m) {
        const std::string from = sender(m.from_server_id, m.from_division, m.from_user_id);
        if (auto offer = transfer::decode_offer_content(m.content)) {
            // The new-file notice usually came first and listed it already. Anyone can send
            // such a content: only a row of this user's is listed, as that row tells it.
            std::optional<int32_t> id = row_of(offer->send_msg_id, offer->file_server);
            if (!id || listed_.count(*id)) return;
            std::optional<transfer::ReceivedOffer> row = transfer::find_received_offer(*id);
            // A row already seen was listed by an earlier run, from its new-file notice.
            if (!row || row->state >= 1) return;
            mark_seen(*id);
            listed_.insert(*id);
            print_offer(c_, *id, sender(row->from_server_id, row->from_division, row->from_user_id),
                        row->from_user_name, m.time, row->file_name, row->size, {});
            return;
        }
        std::optional<std::string> text = content_text(m.content);
        if (!text) return;
        *c_.out << "message\t" << from << '\t' << output_cell(m.from_user_name) << '\t'
                << time_text(m.time) << '\t' << output_cell(*text) << '\n';
    }

    const Context& c_;
    std::set<int32_t> listed_;
    int status_ = exit_ok;
};

}  // namespace

std::optional<Recipient> parse_recipient(std::string_view text) {
    size_t first = text.find(':');
    size_t last = text.rfind(':');
    if (first == std::string_view::npos || first == last) return std::nullopt;
    Recipient r;
    r.division = std::string(text.substr(first + 1, last - first - 1));
    if (!parse_int(text.substr(0, first), r.server_id) || r.server_id <= 0 || r.division.empty() ||
        !parse_int(text.substr(last + 1), r.user_id) || r.user_id <= 0)
        return std::nullopt;
    return r;
}

std::optional<std::string> content_text(std::string_view content) {
    if (content.size() < 2) return std::nullopt;
    wsclient::BodyReader in(content.data(), content.size());
    int16_t format = in.int16();
    if (format == 1) return std::string(content.substr(2));
    if (format != 2) return std::nullopt;
    // Structured: kind, font size, colour, the shown length L, then N text bytes. A content
    // cut short shows what it holds.
    if (content.size() < 4) return std::nullopt;
    int16_t kind = in.int16();
    if (kind != 1 && kind != 3) return std::nullopt;
    if (content.size() < 18) return std::string();
    in.skip(8);
    auto shown = static_cast<uint16_t>(in.int16());
    int32_t n = in.int32();
    size_t take =
        std::min<size_t>({shown, n < 0 ? size_t{0} : static_cast<size_t>(n), content.size() - 18});
    return std::string(content.substr(18, take));
}

std::string time_text(int32_t seconds) {
    if (seconds == 0) return {};
    std::time_t t = seconds;
    std::tm local{};
    if (!::localtime_r(&t, &local)) return {};
    char text[64];
    std::snprintf(text, sizeof text, "%4d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

bool check_send(std::span<const std::string> args) {
    return args.size() == 2 && parse_recipient(args[0]);
}

int run_send(const Context& c, std::span<const std::string> args) {
    transfer::Party to;
    std::string text;
    if (!recipient_party(c, args[0], to) || !to_gbk(args[1], text)) return exit_failed;
    try {
        if (transfer::send_text_or_throw(to, text)) return exit_ok;
        std::cerr << "qzcli: the server did not deliver the message to " << args[0] << "\n";
    } catch (const QZException& e) {
        wsclient::show(e);
    }
    return exit_failed;
}

int run_send_file(const Context& c, std::span<const std::string> args) {
    const std::string& path = args[1];
    if (transfer::is_folder(path) == -1) {
        std::cerr << "qzcli: " << path << ": no such file or folder\n";
        return exit_failed;
    }
    transfer::Party to;
    if (!recipient_party(c, args[0], to)) return exit_failed;
    // The standard progress window: a bar on the terminal.
    transfer::Progress progress(nullptr, 0);
    try {
        transfer::SentOffer sent = transfer::send_file_or_throw(to, path, {}, progress);
        progress.end("");
        *c.out << sent.file.file_id << '\t' << sent.send_msg_id << '\t'
               << output_cell(sent.file.file_name) << '\t' << sent.file.size << '\t'
               << output_cell(sent.file.md5) << '\n';
        return exit_ok;
    } catch (const QZException& e) {
        progress.end("");
        if (e.code != wsclient::err_cancelled) wsclient::show(e);
    }
    return exit_failed;
}

bool check_inbox(std::span<const std::string> args) {
    return args.empty();
}

int run_inbox(const Context& c, std::span<const std::string>) {
    return Inbox(c).run();
}

bool check_fetch(std::span<const std::string> args) {
    int32_t id = 0;
    return args.size() == 2 && parse_int(args[0], id) && id > 0 && !args[1].empty();
}

int run_fetch(const Context& c, std::span<const std::string> args) {
    int32_t id = 0;
    parse_int(args[0], id);
    std::error_code ec;
    // A folder offer is only kept under an absolute destination.
    const std::string folder = std::filesystem::absolute(args[1], ec).string();
    if (ec || !std::filesystem::is_directory(folder, ec)) {
        std::cerr << "qzcli: " << args[1] << " is not a folder\n";
        return exit_failed;
    }
    transfer::Progress progress(nullptr, 0);
    try {
        std::optional<transfer::ReceivedOffer> offer = transfer::find_received_offer(id);
        if (!offer) {
            std::cerr << "qzcli: no offer " << id << " for this user\n";
            return exit_failed;
        }
        std::string local = transfer::fetch_offer_or_throw(*offer, folder, progress);
        progress.end("");
        *c.out << escaped_cell(local) << '\n';
        return exit_ok;
    } catch (const QZException& e) {
        progress.end("");
        if (e.code != wsclient::err_cancelled) wsclient::show(e);
    }
    return exit_failed;
}

}  // namespace qzcli
