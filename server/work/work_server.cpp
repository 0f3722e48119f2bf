/*
 * Runs the work role's request loop and the process around it. Each connection passes a handshake
 * and then a loop that reads one request at a time. Its grant starts at none, is raised by a
 * login, attach or foreign access, and decides which request codes are answered. A handler
 * returning false, or an exception, ends the loop, after which the session is detached or ended.
 * Connections share the stores, the sessions and the request handlers held by one server object,
 * which must have its address and directory set before the listener runs.
 */
#include "server/work/work_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <ctime>
#include <functional>
#include <iostream>
#include <optional>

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
#include "server/work/work_core.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"

namespace qzserver {

namespace {

constexpr int32_t code_session = 1;
constexpr int32_t code_poll = 0x40001;
constexpr int32_t code_lookup = 0x5000A;
constexpr int32_t code_keep_alive = 0x5001A;
// This code and the forced logout below travel to the client inside poll replies; the loop doesn't
// accept them as requests.
constexpr int32_t code_elsewhere = 0x50017;
constexpr int32_t code_forced_logout = 0x5001D;
constexpr int16_t sub_login = 1, sub_attach = 2, sub_foreign_file = 5, sub_list = 6,
                  sub_foreign = 8;

int64_t now() {
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

// The store is opened first among the members that need it: accounts, notices, the frame setting
// and the write room all take its main database while they are being built. The write room gets
// that database only under SQLite and null otherwise.
WorkServer::WorkServer(const WorkOptions& o)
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
    // A key missing from the table leaves its default: id 0, or an empty name or year.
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
    // Built here without a directory, so requests work when none is configured. The place copies
    // the directory pointer, which is why set_directory must build this object again.
    user_requests_ = std::make_unique<UserRequests>(place());
}

// Serves one connection to its end on the calling thread. Errors of the handshake and of requests
// are caught and logged, so control reaches the clean-up at the bottom; a failed handshake leaves
// the grant at none, and nothing is cleaned up.
void WorkServer::serve(int socket, Admission::Ticket& ticket) {
    const std::string& ip = ticket.ip();
    set_timeouts(socket, unauthenticated_timeout, send_timeout);
    Connection c;
    c.socket = socket;
    c.ip = ip;
    FrameReader in(socket, max_frame_, FrameTime{options_.connections.frame_time});
    try {
        // Until a grant is given, buffered bytes count against the ticket; once there is a
        // session, they are charged to the session's own counter instead.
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
    // An attached connection only lets go of its session, while the connection that logged in ends
    // it for good.
    if (c.grant == Grant::attached) sessions_.detach(*c.session);
    if (c.grant == Grant::session) {
        sessions_.end(c.session);
        // A session replaced by a new login leaves its user online.
        if (!sessions_.online(c.session->user)) user_requests_->logged_out(c.session->user);
    }
}

// Frame limits follow the grant and are set before the next frame is read. Without a grant a frame
// stays within 64 KiB; a foreign access raises that to the largest reply frame size if greater,
// and a session to what remote SQL may need. So a login's own request is still read under the
// small limit, and the request after it under the larger one.
bool WorkServer::serve_one(Connection& c, FrameReader& in) {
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
            // The short-circuit matters here and in the neighbouring cases: without the needed
            // grant nothing is sent, and the false result closes the connection.
            return c.grant != Grant::none && Reply().int32(1).send(c.socket, frame_of(c));
        case code_lookup:
            return has_session && lookup(c, in);
        default:
            if (FileStore::handles(code))
                return files_->serve(code, file_caller(c), c.files, c.socket, in);
            // An empty result means the code isn't one of these requests, and the search goes on
            // to remote SQL. A result holding false means it was handled and the connection is to
            // close, so the two must not be merged.
            if (auto served = user_requests_->serve(code, requester(c), in)) return *served;
            if (RemoteSql::handles(code)) return remote_sql(c, in, code, has_session);
            log_line(c.ip + ": request " + std::to_string(code) + " not served");
            return false;
    }
}

// The caller stays empty for a connection without a session, which leaves it to the SQL handler to
// decide what such a connection may do.
bool WorkServer::remote_sql(Connection& c, FrameReader& in, int32_t code, bool has_session) {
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

// A grant is given at most once per connection: login, attach and both foreign accesses are
// refused once one is held. The division list needs no grant, since a client may want it before
// logging in.
bool WorkServer::session_control(Connection& c, FrameReader& in) {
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
        // Confirm, identify and deliver advance the same counter, so a connection mixing them
        // numbers its calls in one sequence. The number rises only after the call, because the
        // handler works with the current one.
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

// Each division is preceded by a byte 1, and a byte 0 ends the list. Two divisions give 1, code,
// name, 1, code, name, 0; an empty table gives the single 0.
bool WorkServer::list_divisions(Connection& c) {
    Reply r;
    for (const auto& row :
         scopes_.main().query("select code, name from sys_division order by code")) {
        r.byte(1).string(text_of(row[0])).string(text_of(row[1]));
    }
    r.byte(0);
    return r.send(c.socket, frame_of(c));
}

bool WorkServer::poll(Connection& c, FrameReader& in) {
    std::string division = in.string(max_code);
    int32_t user_id = in.int32();
    // A connection polls for its own user only.
    if (division != c.session->user.division || user_id != c.session->user.user_id) {
        log_line(c.ip + ": poll for another user");
        return false;
    }
    auto time = static_cast<int32_t>(now());
    // This must come before the oldest notice is fetched, or the same one would be sent again. If
    // notice 7 went out last time, this poll removes 7 and fetches the next; had the connection
    // broken instead, 7 would still be stored for the next session.
    if (c.unacked_notice) {
        notices_.remove(c.unacked_notice);
        c.unacked_notice = 0;
    }
    // Checked before the queue is read, so notices still waiting are left for the session that
    // took over.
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
    // On a failed send the notice is neither removed nor marked, so it stays queued.
    if (!r.send(c.socket, frame_of(c))) return false;
    // A forced logout is the session's last notice: the client stops polling, so no
    // later poll acknowledges it, and kept it would end the user's next login at once.
    if (notice->body == Reply().int32(code_forced_logout).body())
        notices_.remove(notice->id);
    else
        c.unacked_notice = notice->id;
    return true;
}

// Falls back in steps: the advertised host, then the local IPv4 address of this socket, then
// loopback if that can't be read.
std::string WorkServer::own_address(const Connection& c) {
    if (!host_.empty()) return host_;
    sockaddr_in local{};
    socklen_t n = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(c.socket, reinterpret_cast<sockaddr*>(&local), &n) != 0 ||
        !::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
        return "127.0.0.1";
    return text;
}

// Answers for this server's own id without a directory; other ids need one. The reply echoes the
// id when found and id + 1 when not: 7 comes back as 8. The addition is done unsigned, so that
// 2147483647 wraps to -2147483648 without signed overflow.
bool WorkServer::lookup(Connection& c, FrameReader& in) {
    int32_t wanted = in.int32();
    std::optional<ServerEntry> found;
    if (wanted == server_id_) {
        found = ServerEntry{server_id_, server_name_, own_address(c), {}, port_, 0};
    } else if (directory_) {
        found = directory_->lookup_now(wanted);
    }
    Reply r;
    if (found) {
        // The port keeps its 16 bits through the signed cast: 40000 is written as -25536, which is
        // the same two bytes.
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

// The account is read on every file request, so a changed administrator flag takes effect at once.
// A foreign file access carries no user, only the one file it was granted.
FileCaller WorkServer::file_caller(const Connection& c) {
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

Requester WorkServer::requester(const Connection& c) {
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

WorkService::WorkService(const WorkOptions& options)
    : server_(std::make_unique<WorkServer>(options)) {}
// Defined here, where WorkServer is complete; the header only declares it, and unique_ptr needs
// the full type to delete it.
WorkService::~WorkService() = default;
void WorkService::serve(int socket, Admission::Ticket& ticket) {
    server_->serve(socket, ticket);
}

// The listener is created before registration because the directory entry needs its actual host
// and port. Connections are accepted only in the final run call, so a bad address or a refused
// registration throws before any client is served.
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
        // Replaces the request handlers, so it has to happen before the listener hands out
        // connections that would be using them.
        server.set_directory(std::move(link), key);
    }
    announce(listener.host(), listener.port());
    listener.run(Listener::TicketHandler(
        [&](int socket, Admission::Ticket& ticket) { server.serve(socket, ticket); }));
    return 0;
}

}  // namespace qzserver
