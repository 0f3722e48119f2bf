#include "server/work/work_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <ctime>
#include <functional>
#include <iostream>
#include <optional>

#include "platform/text.h"
#include "server/net/crypto.h"
#include "server/net/directory_link.h"
#include "server/net/listener.h"
#include "server/net/log.h"
#include "server/net/peer_link.h"
#include "server/net/wire.h"
#include "server/store/schema.h"
#include "server/store/scopes.h"
#include "server/work/accounts.h"
#include "server/work/file_store.h"
#include "server/work/login_guard.h"
#include "server/work/max_trans_setting.h"
#include "server/work/notices.h"
#include "server/work/remote_sql.h"
#include "server/work/user_requests.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"

namespace qzserver {

namespace {

constexpr int32_t code_session = 1;
constexpr int32_t code_poll = 0x40001;
constexpr int32_t code_lookup = 0x5000A;
constexpr int32_t code_keep_alive = 0x5001A;
constexpr int32_t code_elsewhere = 0x50017;
constexpr int32_t code_forced_logout = 0x5001D;
constexpr int16_t sub_login = 1, sub_attach = 2, sub_foreign_file = 5, sub_list = 6,
                  sub_foreign = 8;
constexpr int32_t status_already_logged_in = 0xF002;
constexpr int32_t status_not_admin = 0xF003;
// A login refused for a while; a string follows that says why and for how long.
constexpr int32_t status_refused_for_now = 0xF004;
// The server could not check the login (its store failed); a string follows.
constexpr int32_t status_not_checked = 0xF005;

constexpr int32_t max_login_plaintext = 1024;
constexpr size_t max_code = 64;   // division and user codes
constexpr size_t max_name = 256;  // user names, tokens

int64_t now() {
    return static_cast<int64_t>(std::time(nullptr));
}

enum class Grant { none, session, attached, foreign_file, foreign_user };

struct Connection {
    int socket = -1;
    std::string ip;
    Halves halves;
    Grant grant = Grant::none;
    std::shared_ptr<Session> session;  // for session and attached connections
    int32_t file_id = 0;               // foreign_file
    UserKey foreign_user;              // foreign_user
    int32_t foreign_server = 0;
    FileSession files;  // transfers in progress
    // The notice the last poll carried: removed when the next poll shows it arrived, so a
    // reply lost with a broken connection is carried again to the next session.
    int64_t unacked_notice = 0;
};

}  // namespace

class WorkServer {
  public:
    explicit WorkServer(const WorkOptions& o)
        : options_(o),
          scopes_(o.data, o.database),
          accounts_(scopes_.main()),
          notices_(scopes_.main()),
          sessions_(o.second_login, o.session),
          max_trans_(scopes_.main(), o.clock),
          login_guard_(o.login),
          room_(o.write_room, o.free_room ? o.free_room : WriteRoom::free_room_of(o.data),
                scopes_.main().dialect() == Database::Dialect::sqlite ? &scopes_.main() : nullptr) {
        auto& db = scopes_.main();
        add_later_indexes(db);
        for (const auto& row : db.query("select k, v from qz_server")) {
            std::string k = text_of(row[0]);
            if (k == "server_id") server_id_ = static_cast<int32_t>(int_of(row[1]));
            if (k == "server_name") server_name_ = text_of(row[1]);
            if (k == "set_year") set_year_ = text_of(row[1]);
        }
        // The store's connection for logins and polls is opened now, while descriptors are
        // plentiful.
        db.read("select 1");
        remote_sql_ = std::make_unique<RemoteSql>(scopes_, &room_);
        files_ = std::make_unique<FileStore>(scopes_.main(), o.data);
        user_requests_ = std::make_unique<UserRequests>(place());
    }
    // The requests' threads call through the directory link: they end before it goes.
    ~WorkServer() { user_requests_.reset(); }

    int32_t id() const { return server_id_; }
    const std::string& name() const { return server_name_; }

    void set_address(const std::string& host, uint16_t port) {
        host_ = host;
        port_ = port;
    }
    void set_directory(std::unique_ptr<DirectoryLink> link, std::string key) {
        directory_ = std::move(link);
        key_ = std::move(key);
        user_requests_ = std::make_unique<UserRequests>(place());
    }

    void serve(int socket, Admission::Ticket& ticket) {
        const std::string& ip = ticket.ip();
        set_timeouts(socket, unauthenticated_timeout, send_timeout);
        Connection c;
        c.socket = socket;
        c.ip = ip;
        FrameReader in(socket, max_frame_, FrameTime{options_.connections.frame_time});
        try {
            in.charge_to(ticket.buffered());
            c.halves = accept_handshake(socket, in);
            while (serve_one(c, in)) {
                if (c.grant == Grant::none) continue;
                ticket.proven();
                if (c.session) {
                    in.charge_to(c.session->buffered);
                    c.files.session_grants = &c.session->upload_grants;
                }
            }
        } catch (const WireError& e) {
            log_line(ip + ": " + e.what());
        } catch (const StreamAbort&) {
            log_line(ip + ": request aborted");
        } catch (const wsclient::QZException&) {
            log_line(ip + ": malformed request");
        } catch (const std::exception& e) {
            // A failing store or file system ends this connection only; the session must
            // still end below, or its user could not log in again.
            log_line(ip + ": " + e.what());
        }
        if (c.grant == Grant::attached) sessions_.detach(*c.session);
        if (c.grant == Grant::session) {
            sessions_.end(c.session);
            // A session replaced by a new login leaves its user online.
            if (!sessions_.online(c.session->user)) user_requests_->logged_out(c.session->user);
        }
    }

  private:
    // Serves one request; false when the connection is to be closed.
    bool serve_one(Connection& c, FrameReader& in) {
        if (c.grant == Grant::session || c.grant == Grant::attached)
            in.set_max_frame(std::max(max_frame_, RemoteSql::max_request_frame));
        else if (c.grant != Grant::none)
            in.set_max_frame(std::max<uint32_t>(max_frame_, wsclient::most_max_trans));
        // Each request begins in a frame of its own; empty frames only separate parts.
        do {
            in.next_frame();
        } while (in.frame_size() == 0);
        int32_t code = in.int32();
        const bool has_session = c.grant == Grant::session || c.grant == Grant::attached;
        // A setting lowered since the login may be what the client read after it (its
        // settings load is one of these requests).
        if (has_session) {
            // A store that cannot answer leaves the session's frames as they were; the
            // request itself then meets the store's error in its own way. A client's SQL
            // may be its settings load, which tells it the value: that one reads it now.
            try {
                c.session->hold_at_most(RemoteSql::handles(code) ? max_trans_.current()
                                                                 : max_trans_.recent());
            } catch (const std::exception&) {
            }
        }
        switch (code) {
            case code_session:
                return session_control(c, in);
            case code_poll:
                return has_session && poll(c, in);
            case code_keep_alive:
                return c.grant != Grant::none && Reply().int32(1).send(c.socket, frame_of(c));
            case code_lookup:
                return has_session && lookup(c, in);
            default:
                if (FileStore::handles(code))
                    return files_->serve(code, file_caller(c), c.files, c.socket, in);
                if (auto served = user_requests_->serve(code, requester(c), in)) return *served;
                if (RemoteSql::handles(code)) return remote_sql(c, in, code, has_session);
                log_line(c.ip + ": request " + std::to_string(code) + " not served");
                return false;
        }
    }

    bool remote_sql(Connection& c, FrameReader& in, int32_t code, bool has_session) {
        std::optional<SqlCaller> caller;
        if (has_session) {
            // Asked each time, so a changed administrator flag counts at once. A store that
            // cannot answer makes an ordinary user of the caller, whose request then fails
            // with the store's error.
            bool admin = false;
            try {
                auto account = accounts_.find(c.session->user.division, c.session->user.user_id);
                admin = account && account->is_admin;
            } catch (const DbError&) {
            }
            caller = SqlCaller{admin, c.session->user.user_id, c.session->user.division};
        }
        return remote_sql_->serve(code, in, c.socket, caller, frame_of(c));
    }

    bool session_control(Connection& c, FrameReader& in) {
        int16_t sub = in.int16();
        switch (sub) {
            case sub_list:
                return list_divisions(c);
            case sub_login:
                return c.grant == Grant::none && login(c, in);
            case sub_attach:
                return c.grant == Grant::none && attach(c, in);
            case sub_foreign_file:
                return c.grant == Grant::none && foreign_file(c, in);
            case sub_foreign:
                return c.grant == Grant::none && foreign_user(c, in);
            case sub_confirm: {
                bool more = confirm(c, in);
                ++c.halves.call;  // a kept connection proves its next call under the next number
                return more;
            }
            case sub_identify: {
                bool more = identify(c, in);
                ++c.halves.call;
                return more;
            }
            case sub_deliver: {
                bool more = c.grant == Grant::none &&
                            user_requests_->serve_delivery(c.socket, c.ip, c.halves, in);
                ++c.halves.call;
                return more;
            }
            default:
                return false;
        }
    }

    bool status(Connection& c, int32_t value) { return Reply().int32(value).send(c.socket, 1024); }
    bool refused_for_now(Connection& c, const LoginGuard::Wait& wait) {
        return Reply().int32(status_refused_for_now).string(wait.text).send(c.socket, 1024);
    }

    // Reads the encrypted part of a login or attach: int32 length, then the padded ciphertext.
    std::optional<std::string> decrypt_block(Connection& c, FrameReader& in) {
        int32_t plain_length = in.int32();
        if (plain_length <= 0 || plain_length > max_login_plaintext) return std::nullopt;
        size_t padded = (static_cast<size_t>(plain_length) + 1 + 15) / 16 * 16;
        std::string cipher(padded, '\0');
        in.bytes(cipher.data(), padded);
        std::string plain = aes128_cbc_decrypt(c.halves.client + c.halves.server, cipher);
        plain.resize(static_cast<size_t>(plain_length));
        return plain;
    }

    bool login(Connection& c, FrameReader& in) {
        auto plain = decrypt_block(c, in);
        if (!plain) return status(c, 0) && false;
        std::string division, user_code, password;
        int32_t flag = 0;
        try {
            wsclient::BodyReader r(plain->data(), plain->size());
            division = r.string();
            user_code = r.string();
            password = r.string();
            flag = r.int32();
        } catch (const wsclient::QZException&) {
            return status(c, 0) && false;
        }
        auto admitted = login_guard_.admit(division, user_code, c.ip);
        if (admitted.wait) {
            log_line(c.ip + ": login for " + user_code + " refused unchecked, " +
                     std::to_string(admitted.wait->seconds) + " s to wait");
            return refused_for_now(c, *admitted.wait) && false;
        }
        // A store that fails here drops the attempt uncounted, and the person is told that
        // the login could not be checked, not that the password was wrong.
        std::optional<Account> account;
        uint32_t max_trans = 0;
        try {
            account = accounts_.verify(division, user_code,
                                       flag == -9 ? kind_sibling : kind_platform, password);
            if (account) max_trans = max_trans_.current();
        } catch (const DbError& e) {
            log_line(c.ip + ": login for " + user_code + " not checked: " + e.what());
            return Reply()
                       .int32(status_not_checked)
                       .string(platform::gbk("服务器暂时无法验证用户名和密码，请稍后再试"))
                       .send(c.socket, 1024) &&
                   false;
        }
        if (!account) {
            auto wait = admitted.attempt->failed();
            log_line(c.ip + ": login refused for " + user_code +
                     (wait ? std::string(wait->locked ? ", locked out for " : ", next try in ") +
                                 std::to_string(wait->seconds) + " s"
                           : std::string()));
            // One try per connection.
            if (wait) return refused_for_now(c, *wait) && false;
            return status(c, 0) && false;
        }
        admitted.attempt->succeeded();
        if (options_.admin_only && !account->is_admin) return status(c, status_not_admin) && false;
        auto session = sessions_.begin({account->division, account->user_id}, account->user_name,
                                       c.halves.client + c.halves.server, c.ip, max_trans);
        if (!session) return status(c, status_already_logged_in) && false;
        c.grant = Grant::session;
        c.session = session;
        set_timeouts(c.socket, session_timeout, send_timeout);
        Reply r;
        r.int32(status_ok).int32(server_id_).int32(account->user_id).string(account->user_name);
        r.int32(account->user_type).string(server_name_).string(set_year_);
        if (!r.send(c.socket, 1024)) return false;
        user_requests_->logged_in(session->user);
        return true;
    }

    bool attach(Connection& c, FrameReader& in) {
        auto plain = decrypt_block(c, in);
        std::shared_ptr<Session> session;
        if (plain) {
            try {
                wsclient::BodyReader r(plain->data(), plain->size());
                std::string server_half = r.string();
                std::string client_half = r.string();
                if (server_half.size() == 8 && client_half.size() == 8)
                    session = sessions_.by_key(client_half + server_half);
            } catch (const wsclient::QZException&) {
            }
        }
        if (!session || session->replaced_by()) return status(c, 0) && false;
        if (!sessions_.attach(*session)) {
            log_line(c.ip + ": attach refused, the session has all the connections it may");
            return status(c, 0) && false;
        }
        c.grant = Grant::attached;
        c.session = session;
        set_timeouts(c.socket, session_timeout, send_timeout);
        return status(c, status_ok);
    }

    bool foreign_file(Connection& c, FrameReader& in) {
        int32_t file_id = in.int32();
        std::string token = in.string(max_name);
        auto rows =
            scopes_.main().query("select md5sum from SYS_UPFILE where id = ?1", {int64_t{file_id}});
        if (rows.empty() || token.empty() || !equal_secret(text_of(rows[0][0]), token))
            return status(c, 0) && false;
        c.grant = Grant::foreign_file;
        c.file_id = file_id;
        set_timeouts(c.socket, session_timeout, send_timeout);
        return status(c, status_ok);
    }

    bool foreign_user(Connection& c, FrameReader& in) {
        int32_t own_server = in.int32();
        std::string division = in.string(max_code);
        int32_t user_id = in.int32();
        bool confirmed = false;
        if (own_server == server_id_) {
            confirmed = sessions_.live_from({division, user_id}, c.ip);
        } else if (directory_) {
            auto server = directory_->lookup(own_server);
            confirmed = server && directory_->confirm_user(*server, division, user_id, c.ip);
        }
        if (!confirmed) return status(c, 0) && false;
        c.grant = Grant::foreign_user;
        c.foreign_server = own_server;
        c.foreign_user = {division, user_id};
        set_timeouts(c.socket, session_timeout, send_timeout);
        return status(c, status_ok);
    }

    // A proven call of another server: answer reads its payload and gives the reply's
    // payload, or nothing to refuse.
    bool peer_answer(
        Connection& c, FrameReader& in, int16_t sub,
        const std::function<std::optional<std::string>(wsclient::BodyReader&)>& answer) {
        auto req = read_peer_request(in, c.halves, key_, sub);
        if (!req)
            return send_peer_reply(c.socket, c.halves, key_, sub, status_refused, {}) && false;
        std::optional<std::string> out;
        try {
            wsclient::BodyReader r(req->payload.data(), req->payload.size());
            out = answer(r);
        } catch (const wsclient::QZException&) {
        }
        return send_peer_reply(c.socket, c.halves, key_, sub, out ? status_ok : status_refused,
                               out.value_or(""));
    }

    // Another work server (or the group server) asks whether one of our users is logged in
    // from an address; who the user is goes with the answer, so that the asker names nobody
    // wrongly.
    bool confirm(Connection& c, FrameReader& in) {
        return peer_answer(c, in, sub_confirm, [&](wsclient::BodyReader& r) {
            std::string division = r.string();
            int32_t user_id = r.int32();
            std::string ip = r.string();
            return sessions_.live_from({division, user_id}, ip) ? identity(division, user_id)
                                                                : std::nullopt;
        });
    }

    // The group server asks who one of our users is.
    bool identify(Connection& c, FrameReader& in) {
        return peer_answer(c, in, sub_identify, [&](wsclient::BodyReader& r) {
            std::string division = r.string();
            return identity(division, r.int32());
        });
    }

    // The account's code and name and its division's name, as a peer reply carries them.
    std::optional<std::string> identity(const std::string& division, int32_t user_id) {
        auto account = accounts_.find(division, user_id);
        if (!account) return std::nullopt;
        auto rows =
            scopes_.main().query("select name from sys_division where code = ?1", {division});
        return identity_payload(
            {account->user_code, account->user_name, rows.empty() ? "" : text_of(rows[0][0])});
    }

    bool list_divisions(Connection& c) {
        Reply r;
        for (const auto& row :
             scopes_.main().query("select code, name from sys_division order by code")) {
            r.byte(1).string(text_of(row[0])).string(text_of(row[1]));
        }
        r.byte(0);
        return r.send(c.socket, frame_of(c));
    }

    bool poll(Connection& c, FrameReader& in) {
        std::string division = in.string(max_code);
        int32_t user_id = in.int32();
        // A connection polls for its own user only.
        if (division != c.session->user.division || user_id != c.session->user.user_id) {
            log_line(c.ip + ": poll for another user");
            return false;
        }
        auto time = static_cast<int32_t>(now());
        if (c.unacked_notice) {
            notices_.remove(c.unacked_notice);
            c.unacked_notice = 0;
        }
        if (auto where = c.session->replaced_by()) {
            Reply r;
            r.int32(1).int32(time).int32(code_elsewhere).string(*where);
            r.send(c.socket, frame_of(c));
            return false;  // this session is over
        }
        auto notice = notices_.oldest(c.session->user);
        Reply r;
        if (!notice) return r.int32(0).int32(time).send(c.socket, frame_of(c));
        r.int32(notice->waiting).int32(time).raw(notice->body);
        if (!r.send(c.socket, frame_of(c))) return false;
        // A forced logout is the session's last notice: the client stops polling, so no
        // later poll acknowledges it, and kept it would end the user's next login at once.
        if (notice->body == Reply().int32(code_forced_logout).body())
            notices_.remove(notice->id);
        else
            c.unacked_notice = notice->id;
        return true;
    }

    // This server's address for a client: the advertised one, or else the address the
    // client's own connection reached.
    std::string own_address(const Connection& c) {
        if (!host_.empty()) return host_;
        sockaddr_in local{};
        socklen_t n = sizeof local;
        char text[INET_ADDRSTRLEN] = {};
        if (::getsockname(c.socket, reinterpret_cast<sockaddr*>(&local), &n) != 0 ||
            !::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
            return "127.0.0.1";
        return text;
    }

    bool lookup(Connection& c, FrameReader& in) {
        int32_t wanted = in.int32();
        std::optional<ServerEntry> found;
        if (wanted == server_id_) {
            found = ServerEntry{server_id_, server_name_, own_address(c), {}, port_, 0};
        } else if (directory_) {
            found = directory_->lookup_now(wanted);
        }
        Reply r;
        if (found) {
            r.int32(wanted).string(found->ip).int16(static_cast<int16_t>(found->port)).int32(0);
        } else {
            // An echo that differs tells the client the server is unknown.
            r.int32(static_cast<int32_t>(static_cast<uint32_t>(wanted) + 1))
                .string("")
                .int16(0)
                .int32(0);
        }
        return r.send(c.socket, frame_of(c));
    }

    WorkOptions options_;
    Scopes scopes_;
    Accounts accounts_;
    Notices notices_;
    Sessions sessions_;
    MaxTransSetting max_trans_;
    LoginGuard login_guard_;
    WriteRoom room_;
    std::unique_ptr<RemoteSql> remote_sql_;
    std::unique_ptr<UserRequests> user_requests_;
    std::unique_ptr<FileStore> files_;

    FileCaller file_caller(const Connection& c) {
        FileCaller f;
        if (c.grant == Grant::session || c.grant == Grant::attached) {
            f.user = c.session->user;
            auto account = accounts_.find(c.session->user.division, c.session->user.user_id);
            f.admin = account && account->is_admin;
        } else if (c.grant == Grant::foreign_file) {
            f.only_file = c.file_id;
        }
        return f;
    }

    WorkPlace place() {
        return {scopes_,          accounts_, notices_,   sessions_,
                directory_.get(), key_,      server_id_, server_name_};
    }

    // The largest reply frame the client on c holds a buffer for: what its session may have
    // read after login; a client of another server or before login holds at least the
    // range's least.
    static uint32_t frame_of(const Connection& c) {
        if (c.grant == Grant::session || c.grant == Grant::attached) return c.session->max_trans();
        return static_cast<uint32_t>(wsclient::least_max_trans);
    }
    static Requester requester(const Connection& c) {
        Requester r;
        r.socket = c.socket;
        r.max_trans = frame_of(c);
        r.ip = c.ip;
        if (c.grant == Grant::session || c.grant == Grant::attached) r.session = c.session;
        if (c.grant == Grant::foreign_user) {
            r.foreign_user = c.foreign_user;
            r.foreign_server = c.foreign_server;
        }
        return r;
    }
    std::unique_ptr<DirectoryLink> directory_;
    std::string key_;
    int32_t server_id_ = 0;
    std::string server_name_;
    std::string set_year_;
    std::string host_;
    uint16_t port_ = 0;
    uint32_t max_frame_ = 64 * 1024;
};

WorkService::WorkService(const WorkOptions& options)
    : server_(std::make_unique<WorkServer>(options)) {}
WorkService::~WorkService() = default;
void WorkService::serve(int socket, Admission::Ticket& ticket) {
    server_->serve(socket, ticket);
}

int run_work(const WorkOptions& o) {
    WorkServer server(o);
    Listener listener(o.host, o.port, o.connections);
    const std::string advertised = advertised_host(o.public_host, listener.host());
    server.set_address(advertised, listener.port());
    if (!o.directory.empty()) {
        std::string host;
        uint16_t port = 0;
        if (!split_address(o.directory, host, port))
            throw std::runtime_error("--directory wants HOST:PORT");
        std::string key = load_deployment_key(o.directory_key);
        ServerEntry self{server.id(), server.name(), advertised, {}, listener.port(), 0};
        auto link = std::make_unique<DirectoryLink>(host, port, key, self);
        std::string why;
        if (!link->register_now(why)) throw std::runtime_error(why);
        link->start_keeper();
        server.set_directory(std::move(link), key);
    }
    announce(listener.host(), listener.port());
    listener.run(Listener::TicketHandler(
        [&](int socket, Admission::Ticket& ticket) { server.serve(socket, ticket); }));
    return 0;
}

}  // namespace qzserver
