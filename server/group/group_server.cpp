/*
 * Serves the group protocol over TCP: reads signed requests, runs them on the store and signs the
 * replies. A connection opens with a greeting, then repeats requests that each start with a code;
 * login() makes a session in the notifier and the other requests name it. Bytes pass from
 * PacketReader, which strips packet headers and keeps deadlines, through RequestLimit to the
 * signature check, then to the decoders and GroupStore. An exception ends the connection in
 * serve(), while a refusal by a group rule is answered with a result number. run_group() needs the
 * notifier and listener in place before it registers with the directory.
 */
#include "server/group/group_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "platform/text.h"
#include "qzrt/dynamic.h"
#include "qzrt/errors.h"
#include "qzrt/protected_streams.h"
#include "qzrt/security.h"
#include "qzrt/streams.h"
#include "server/group/group_keys.h"
#include "server/group/group_notifier.h"
#include "server/group/group_request.h"
#include "server/group/group_store.h"
#include "server/net/directory_link.h"
#include "server/net/listener.h"
#include "server/net/log.h"
#include "server/net/peer_link.h"
#include "server/net/wire.h"
#include "server/store/database.h"

namespace qzserver {

namespace {

namespace fs = std::filesystem;
using platform::gbk;

constexpr size_t packet_capacity = 8192;
constexpr int idle_seconds = 300;  // far beyond the client's five-second pool limit
constexpr int unproven_idle_seconds = 30;
constexpr size_t max_modulus = 512;
// All a login or request may make the server read, packets and signatures included: far
// beyond the largest member list, and the end of a peer that announces endless lengths.
constexpr size_t max_request_bytes = 1 << 20;

// A string whose length is checked before anything is read or kept for it.
std::string bounded_string(qzrt::IStreamReader& r, size_t limit) {
    // A zero or negative length gives an empty string, so a caller that needs text must test for
    // it, as login() does. Negatives have to be caught before the cast to size_t, which would make
    // them huge.
    int32_t n = r.read_int();
    if (n <= 0) return {};
    if (static_cast<size_t>(n) > limit) throw BadRequest("string too long");
    std::string s(static_cast<size_t>(n), '\0');
    r.read(s.data(), s.size());
    return s;
}

// The connection's packets (int32 length, then that many bytes). A request, once its first
// byte is in, must arrive whole by its deadline; silence before it is the socket's time-out.
class PacketReader : public qzrt::IInStreamBuf {
  public:
    PacketReader(int socket, FrameTime time) : socket_(socket), time_(time) {}
    // The next byte read from the socket begins a request.
    void start_request() {
        // Bytes already buffered are kept, since a request may begin inside the packet that ended
        // the last one. Only the clock and the byte count restart.
        start_.reset();
        received_ = 0;
    }
    // Packet borders are invisible to the caller. With 10 bytes left and n at 25, this copies 10,
    // fetches a packet and copies 15 from it, or fetches again if it holds fewer. An empty packet
    // just leads to another fetch.
    void read(void* out, std::size_t n) override {
        auto* o = static_cast<uint8_t*>(out);
        while (n > 0) {
            size_t take = std::min(n, length_ - position_);
            std::memcpy(o, buffer_ + position_, take);
            position_ += take;
            o += take;
            n -= take;
            if (n > 0) receive_packet();
        }
    }

  private:
    // n bytes of the request, by the time its bytes so far and these allow.
    void receive(void* out, size_t n) {
        auto* p = static_cast<uint8_t*>(out);
        // Counted before the bytes arrive, so the deadline below already allows for them. Packet
        // headers count too.
        received_ += n;
        if (!start_) {
            ssize_t got;
            do {
                // The first byte is read alone because its arrival starts the request's clock. Of
                // a 4-byte header, one byte is read here and three by recv_by().
                got = ::recv(socket_, p, 1, 0);
            } while (got < 0 && errno == EINTR);
            // A close at this point is an ordinary end, which serve() does not log. A close after
            // the first byte makes recv_by() fail and becomes BadRequest.
            if (got == 0) throw qzrt::eof_error("EOF");
            if (got < 0) throw BadRequest("silent too long");
            start_ = std::chrono::steady_clock::now();
            ++p;
            --n;
        }
        if (!recv_by(socket_, p, n, time_.deadline(*start_, received_)))
            throw BadRequest("request cut short or late");
    }
    void receive_packet() {
        uint8_t h[4];
        // Emptied first, and length_ is set only when the whole packet is in, so a throw leaves no
        // half packet to be read as data.
        length_ = position_ = 0;
        receive(h, 4);
        // Most significant byte first: 00 00 01 02 is 258. The value is unsigned, so a length sent
        // as -1 becomes 4294967295 and fails the limit below.
        auto length =
            (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
        if (length > packet_capacity) throw BadRequest("bad packet length");
        receive(buffer_, length);
        length_ = length;
    }

    int socket_;
    FrameTime time_;
    std::optional<std::chrono::steady_clock::time_point> start_;
    size_t received_ = 0;
    uint8_t buffer_[packet_capacity];
    size_t length_ = 0, position_ = 0;
};

class RequestLimit : public qzrt::IInStreamBuf {
  public:
    // Counts the bytes its readers ask for; the 4-byte packet headers stripped by inner are not
    // among them. inner is borrowed and must outlive this object.
    explicit RequestLimit(PacketReader* inner) : inner_(inner) {}
    void start() {
        left_ = max_request_bytes;
        inner_->start_request();
    }
    void read(void* out, std::size_t n) override {
        // Tested before the read, so a refused one takes nothing from the socket and left_ cannot
        // wrap below zero.
        if (n > left_) throw BadRequest("request too large");
        left_ -= n;
        inner_->read(out, n);
    }

  private:
    PacketReader* inner_;
    size_t left_ = max_request_bytes;
};

// A request's body: a map, or a list for the requests that name several members or files.
struct Body {
    // References only, so both containers must outlive the call to answer. request() fills one of
    // them, and the other stays empty.
    const qzrt::CMapData& map;
    const qzrt::CVectorData& list;
};

qzrt::CMapData result(int r) {
    return {{"result", std::to_string(r)}};
}

// Not made by result_of() because its answer carries the new id and creation time as well.
// create() returns nothing for an empty name, which becomes result 3.
qzrt::CMapData created(GroupStore& store, const GroupUser& me, const Body& b) {
    auto g = store.create(me, group_name_of(b.map));
    if (!g) return result(3);
    return {{"result", "0"}, {"group_id", std::to_string(g->id)}, {"ctime", g->ctime}};
}

// Taken from the decoder's parameter type, so an entry's list flag and the body that result_of()
// hands over cannot disagree.
template <auto decode>
constexpr bool reads_list = std::is_invocable_v<decltype(decode), const qzrt::CVectorData&>;

// The store call `op` on what `decode` reads from the body, answered by its result.
template <auto op, auto decode>
qzrt::CMapData result_of(GroupStore& store, const GroupUser& me, const Body& b) {
    // This has to be if constexpr: a decoder accepts only one of the two types, so the other
    // branch would not compile.
    if constexpr (reads_list<decode>)
        return result((store.*op)(me, decode(b.list)));
    else
        return result((store.*op)(me, decode(b.map)));
}

struct GroupRequest {
    int32_t code;
    bool list;  // the body is a list, else a map
    qzrt::CMapData (*answer)(GroupStore&, const GroupUser&, const Body&);
};

template <auto op, auto decode>
constexpr GroupRequest request_of(int32_t code) {
    return {code, reads_list<decode>, &result_of<op, decode>};
}

// The requests after the login but the table load (0x8000C), by code.
constexpr GroupRequest group_requests[] = {
    {0x80002, false, &created},
    request_of<&GroupStore::update, group_update_of>(0x80003),
    request_of<&GroupStore::dissolve, group_id_of>(0x80004),
    request_of<&GroupStore::add_members, member_list_of>(0x80005),
    request_of<&GroupStore::remove_members, member_list_of>(0x80006),
    request_of<&GroupStore::quit, group_id_of>(0x80007),
    request_of<&GroupStore::send_message, group_message_of>(0x80008),
    request_of<&GroupStore::share_file, shared_file_of>(0x80009),
    request_of<&GroupStore::downloaded, groupfile_id_of>(0x8000A),
    request_of<&GroupStore::delete_files, file_list_of>(0x8000B),
};

// Null both for the table load and for unknown codes; request() tells the two apart.
const GroupRequest* group_request(int32_t code) {
    for (const auto& r : group_requests)
        if (r.code == code) return &r;
    return nullptr;
}

class GroupServer {
  public:
    GroupServer(const GroupOptions& o, GroupNotifier& notifier)
        : store_(o.data / "group.db", notifier),
          key_(load_group_key(o.data)),
          notifier_(notifier),
          frame_time_{o.connections.frame_time} {}

    GroupStore& store() { return store_; }
    void set_directory(std::unique_ptr<DirectoryLink> d) { directory_ = std::move(d); }

    void serve(int socket, Admission::Ticket& ticket) {
        const std::string& ip = ticket.ip();
        set_timeouts(socket, unproven_idle_seconds, 30);
        // Each connection passes its own copy of the server key to its streams, so serve() calls
        // do not work on one common object.
        auto own = key_->copy();
        try {
            PacketReader socket_in(socket, frame_time_);
            RequestLimit in(&socket_in);
            qzrt::IStreamReader r(&in);
            // The greeting counts as a request of its own, with its own deadline and byte limit.
            // The loop starts both afresh before each code.
            in.start();
            if (r.read_int() != 1) throw BadRequest("unknown greeting");
            bool proven = false;
            while (true) {
                in.start();
                int32_t code = r.read_int();
                bool ok = code == 0x80001 ? login(socket, ip, r, in, *own)
                                          : request(socket, code, r, in, *own);
                // A refused login returns false and leaves the connection open for another try,
                // with the short time-out still in force. The first success marks the ticket and
                // lengthens the time-out, once per connection.
                if (ok && !proven) {
                    proven = true;
                    ticket.proven();
                    set_timeouts(socket, idle_seconds, 30);
                }
            }
        } catch (const qzrt::eof_error&) {
        } catch (const std::exception& e) {
            log_line(ip + ": group connection ends: " + e.what());
        }
    }

  private:
    using Reader = qzrt::IStreamReader;

    // Stacks the writer on the signer on the socket and lets body write plain values. The flush
    // must come while these three locals still exist.
    static void reply(int socket, qzrt::ICipher& client, qzrt::ICipher& own,
                      const std::function<void(qzrt::IStreamWriter&)>& body) {
        qzrt::COutSockStreamBuf out(socket, packet_capacity);
        qzrt::COutSignStream sign(&out, &client, &own, packet_capacity, 0, 0);
        qzrt::IStreamWriter w(&sign);
        body(w);
        w.flush();
    }

    // True when the login was confirmed.
    bool login(int socket, const std::string& ip, Reader& r, qzrt::IInStreamBuf& in,
               qzrt::ICipher& own) {
        int32_t key_length = r.read_int();
        std::string e = bounded_string(r, 8);
        std::string n = bounded_string(r, max_modulus);
        // key_length must be the two sizes plus 8: an e of 3 bytes and an n of 128 need 139. This
        // runs before CRsa is given the bytes.
        if (n.empty() || n.size() > max_modulus || e.empty() || e.size() > 8 ||
            key_length != static_cast<int32_t>(e.size() + n.size() + 8))
            throw BadRequest("bad client key");
        qzrt::CRsa client(n.data(), static_cast<int>(n.size()), e.data(),
                          static_cast<int>(e.size()));
        qzrt::CMapData m;
        {
            // The body is checked with the key that came in this same request, so the signature
            // cannot say who the user is; confirmed() settles that.
            qzrt::CInSignStream verify(&in, &client, &own);
            Reader body(&verify);
            m.deserialize(body);
        }
        GroupUser u{number(field(m, "user_sid")), field(m, "user_dcode"), field(m, "user_dname"),
                    number(field(m, "user_id")),  field(m, "user_code"),  field(m, "user_name")};
        qzrt::CMapData answer{{"result", "1"}};
        // The user's own server vouches for the session and says who the user is; the
        // names the login carries are not taken.
        auto who = confirmed(u, ip);
        bool ok = who.has_value();
        if (ok) {
            u.code = who->user_code;
            u.name = who->user_name;
            u.dname = who->division_name;
            // The session begins before the reply goes out, so it is live by the time the client
            // learns its name.
            answer = {{"result", "0"}, {"session", notifier_.begin(u, n, e)}};
            log_line("group login of user " + std::to_string(u.id) + " from " + ip);
        } else {
            log_line(ip + ": group login refused for user " + std::to_string(u.id));
        }
        reply(socket, client, own, [&](qzrt::IStreamWriter& w) { answer.serialize(w); });
        return ok;
    }

    // The login carries no credential: the user's own server must vouch for a live session
    // from this address.
    std::optional<UserIdentity> confirmed(const GroupUser& u, const std::string& ip) {
        auto listed = work_server_of(u);
        if (!listed) return std::nullopt;
        return directory_->confirm_identity(*listed, u.dcode, u.id, ip);
    }
    // Finds a user's work server by sid. There is nobody to ask without a directory, for an
    // unlisted sid, or when the sid names a group server; a login then gets result 1 and an
    // addition result 4.
    std::optional<ServerEntry> work_server_of(const GroupUser& u) {
        if (!directory_) return std::nullopt;
        auto listed = directory_->lookup(u.sid);
        if (!listed || listed->text == group_server_text) return std::nullopt;
        return listed;
    }

    // Members to add are users their own servers know, named as those servers name them;
    // when one is not, nobody is added (result 4).
    qzrt::CMapData add_members(const GroupUser& me, MemberList list) {
        // All users are resolved before the store is touched: if the third of five is unknown, the
        // first two have changed only in this local copy. The caller's rights are tested later, in
        // the store, so result 4 can come ahead of 1 or 2.
        for (auto& u : list.users) {
            auto listed = work_server_of(u);
            auto who = listed ? directory_->identify(*listed, u.dcode, u.id) : std::nullopt;
            if (!who) {
                log_line("group member " + std::to_string(u.sid) + "/" + u.dcode + "/" +
                         std::to_string(u.id) + " is not known to its server");
                return result(4);
            }
            u.code = who->user_code;
            u.name = who->user_name;
            u.dname = who->division_name;
        }
        return result(store_.add_members(me, list));
    }

    // True once a live session's request was answered.
    bool request(int socket, int32_t code, Reader& r, qzrt::IInStreamBuf& in, qzrt::ICipher& own) {
        std::string session_text = bounded_string(r, 64);
        auto session = notifier_.find(session_text);
        // Thrown before the body is read, since the key to verify it with comes from the session.
        if (!session) throw BadRequest("unknown session");
        qzrt::CRsa client(session->client_n.data(), static_cast<int>(session->client_n.size()),
                          session->client_e.data(), static_cast<int>(session->client_e.size()));
        // Looked up before the body because the list flag decides how that is parsed. Codes
        // without an entry, the table load among them, are read as maps.
        const GroupRequest* kind = group_request(code);
        qzrt::CMapData map;
        qzrt::CVectorData list;
        {
            qzrt::CInSignStream verify(&in, &client, &own);
            Reader body(&verify);
            if (kind && kind->list)
                list.deserialize(body);
            else
                map.deserialize(body);
        }
        // Points into the copy that find() returned, so it stays valid here even if another login
        // ends the session meanwhile.
        const GroupUser& me = session->user;
        // Has to come before the test of kind, as this code has no entry in group_requests.
        if (code == 0x8000C) {
            table(socket, client, own, store_.load(me, group_load_of(map)));
            return true;
        }
        if (!kind) throw BadRequest("unknown request " + std::to_string(code));
        // Additions bypass the entry's own function because the new members must first be
        // identified by their servers. The entry still supplies the list flag used above.
        qzrt::CMapData answer = code == 0x80005 ? add_members(me, member_list_of(list))
                                                : kind->answer(store_, me, Body{map, list});
        reply(socket, client, own,
              [&](qzrt::IStreamWriter& w) { qzrt::write_dynamic(w, &answer); });
        // A non-zero result counts as well: a refusal by the store is still an answer to a live
        // session.
        return true;
    }

    // A refusal is 1 and its text; a table is 0, columns, rows, then the cells row after row, so 2
    // rows of 5 columns send 10 cells. t is taken by value so that its cells can be moved out.
    static void table(int socket, qzrt::ICipher& client, qzrt::ICipher& own, GroupTable t) {
        reply(socket, client, own, [&](qzrt::IStreamWriter& w) {
            if (!t.refusal.empty()) {
                w.write_int(1);
                w.write_string(t.refusal);
                return;
            }
            qzrt::CVectorData cells(std::make_move_iterator(t.cells.begin()),
                                    std::make_move_iterator(t.cells.end()));
            w.write_int(0);
            w.write_int(t.columns);
            w.write_int(t.rows);
            cells.serialize(w);
        });
    }

    GroupStore store_;
    std::unique_ptr<qzrt::CRsa> key_;
    GroupNotifier& notifier_;
    FrameTime frame_time_;
    std::unique_ptr<DirectoryLink> directory_;
};

}  // namespace

void init_group(const fs::path& data, int server_id) {
    // Tested before anything is written, so an existing server keeps its database and keys.
    if (fs::exists(data / "group.db"))
        throw std::runtime_error(data.string() + " already holds a group server");
    if (server_id <= 0) throw std::runtime_error("--server-id must be positive");
    auto db = Database::open(data / "group.db", true);
    GroupStore::write_schema(*db);
    // server_name() reads these two rows back when run_group() registers. For id 7 the name is the
    // prefix followed by 7.
    db->execute("insert into qz_server values ('server_id', ?1), ('server_name', ?2)",
                {std::to_string(server_id), gbk("群服务器") + std::to_string(server_id)});
    init_group_keys(data);
}

int run_group(const GroupOptions& o) {
    // Declared before server, which keeps a reference to it; locals are destroyed in reverse
    // order, so the notifier outlives the server.
    GroupNotifier notifier(o.host, o.udp_port);
    GroupServer server(o, notifier);
    Listener listener(o.host, o.port, o.connections);
    if (!o.directory.empty()) {
        std::string host;
        uint16_t port = 0;
        if (!split_address(o.directory, host, port))
            throw std::runtime_error("--directory wants HOST:PORT");
        GroupServerName own = server.store().server_name();
        // Filled from the open sockets rather than the options, because the notifier picks the
        // port itself when udp_port is 0.
        ServerEntry self{own.id,
                         own.name,
                         advertised_host(o.public_host, listener.host()),
                         group_server_text,
                         listener.port(),
                         notifier.port()};
        auto link =
            std::make_unique<DirectoryLink>(host, port, load_deployment_key(o.directory_key), self);
        std::string why;
        // Once a directory is given, failing to register stops the start before any connection is
        // served.
        if (!link->register_now(why)) throw std::runtime_error(why);
        link->start_keeper();
        server.set_directory(std::move(link));
    }
    notifier.start();
    std::printf("listening %s:%u udp %u\n", listener.host().c_str(),
                static_cast<unsigned>(listener.port()), static_cast<unsigned>(notifier.port()));
    // When stdout is a pipe or a file, the line would otherwise stay in the buffer while run() is
    // working.
    std::fflush(stdout);
    listener.run(Listener::TicketHandler(
        [&](int socket, Admission::Ticket& ticket) { server.serve(socket, ticket); }));
    notifier.stop();
    return 0;
}

}  // namespace qzserver
