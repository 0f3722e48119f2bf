/*
 * Answers group requests over TCP and keeps groups, members, messages and shared files in
 * group.db. Each connection runs through serve(): a greeting, then a loop in which a login opens a
 * session and other requests name one. request() takes the client key and the acting user from
 * that session, hands the parsed body to one handler, and sends back a result code or a table. A
 * handler checks the caller's flag in the group before it changes rows, then tells the members
 * through the shared notifier. init_group creates the database and keys that run_group later
 * opens.
 */
#include "server/group_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>

#include "platform/text.h"
#include "qzrt/dynamic.h"
#include "qzrt/errors.h"
#include "qzrt/security.h"
#include "qzrt/streams.h"
#include "server/database.h"
#include "server/directory_link.h"
#include "server/group_keys.h"
#include "server/group_notifier.h"
#include "server/listener.h"
#include "server/log.h"
#include "server/peer_link.h"
#include "server/relay.h"
#include "server/wire.h"

namespace qzserver {

namespace {

namespace fs = std::filesystem;
using platform::gbk;

// Buffer size handed to the socket streams in both directions and to the signing stream of an
// answer.
constexpr size_t packet_capacity = 8192;
constexpr int idle_seconds = 300;  // far beyond the client's five-second pool limit
// Counts the members a group already has plus those being added; see add_members.
constexpr size_t max_members = 200;
constexpr size_t max_text = 256;      // names, codes, bulletins, file names
constexpr size_t max_message = 2048;  // a chat push must stay under one datagram
// Bytes, not bits: 512 admits an RSA modulus of up to 4096 bits.
constexpr size_t max_modulus = 512;
// All a login or request may make the server read, packets and signatures included: far
// beyond the largest member list, and the end of a peer that announces endless lengths.
constexpr size_t max_request_bytes = 1 << 20;

// Run at each start as well as by init_group, so the statements must stay harmless on a filled
// database. A user is identified by sid, dcode and uid together; names are only carried along. In
// grp_member, flag 1 is an administrator and 2 an ordinary member. Inserts into grp_member are
// positional, so its column order is fixed by the code below. Autoincrement keeps the id of a
// deleted group or file from being given out again.
const char* const group_schema = R"(
create table if not exists qz_server(k text primary key, v text);
create table if not exists grp(id integer primary key autoincrement, name text not null,
  bulletin text not null default '', ctime text not null);
create table if not exists grp_member(group_id integer not null, sid integer not null,
  dcode text not null, dname text, uid integer not null, code text, name text,
  flag integer not null, kept text not null default '',
  primary key(group_id, sid, dcode, uid));
create table if not exists grp_msg(id integer primary key autoincrement, group_id integer,
  sid integer, dcode text, dname text, uid integer, code text, name text, msg blob,
  ctime text, flag integer);
create table if not exists grp_file(id integer primary key autoincrement, group_id integer,
  file_sid integer, file_id integer, file_name text, file_size text, file_type integer,
  file_md5 text, sid integer, dcode text, dname text, uid integer, code text, name text,
  ctime text);
create table if not exists grp_event(id integer primary key autoincrement);
)";

// Local time as fixed-width text, which makes the strings sort in time order within one UTC
// offset.
std::string time_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[64];
    // tm_year counts from 1900 and tm_mon from 0, so 99 and 11 print as 1999-12.
    std::snprintf(b, sizeof b, "%4d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return b;
}

// A request the client's rules would never send: the connection ends.
struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Malformed numbers leave as BadRequest, which no handler catches: the connection ends and the
// client gets no result code.
int32_t number(const std::string& text) {
    try {
        return qzrt::convert<int32_t>(text);
    } catch (const qzrt::bad_convert&) {
        throw BadRequest("not a number");
    }
}

// A string whose length is checked before anything is read or kept for it.
std::string bounded_string(qzrt::IStreamReader& r, size_t limit) {
    // A zero or negative length yields an empty string and reads nothing more. With negatives
    // gone, the cast to size_t below keeps the value.
    int32_t n = r.read_int();
    if (n <= 0) return {};
    if (static_cast<size_t>(n) > limit) throw BadRequest("string too long");
    std::string s(static_cast<size_t>(n), '\0');
    r.read(s.data(), s.size());
    return s;
}

// Sits between the socket stream and its readers and counts the bytes they ask for. Both the plain
// reader and the verifying stream read through it, so the two share one budget of 1048576 bytes,
// refilled by start().
class RequestLimit : public qzrt::IInStreamBuf {
  public:
    explicit RequestLimit(qzrt::IInStreamBuf* inner) : inner_(inner) {}
    void start() { left_ = max_request_bytes; }
    void read(void* out, std::size_t n) override {
        // Checked before the subtraction because left_ is unsigned: with 100 left, a read of 101
        // would wrap it to a huge budget. Nothing is read when this throws.
        if (n > left_) throw BadRequest("request too large");
        left_ -= n;
        inner_->read(out, n);
    }

  private:
    // Borrowed, so the wrapped stream has to outlive this one; serve() declares it first.
    qzrt::IInStreamBuf* inner_;
    size_t left_ = max_request_bytes;
};

// Fetches a required key. The result refers into the map, so it is valid only while the map lives
// and is unchanged. A missing key ends the connection, whereas an empty value passes and is left
// to the caller.
const std::string& field(const qzrt::CMapData& m, const char* key, size_t limit = max_text) {
    auto it = m.find(key);
    if (it == m.end()) throw BadRequest(std::string("no ") + key);
    if (it->second.size() > limit) throw BadRequest(std::string(key) + " too long");
    return it->second;
}

// The order matches the user columns of grp_member, grp_msg and grp_file. Callers put the group id
// in front, which makes it ?1 and these six ?2 to ?7.
std::vector<Value> user_binds(const GroupUser& u) {
    return {int64_t{u.sid}, u.dcode, u.dname, int64_t{u.id}, u.code, u.name};
}

// The reverse of user_binds: reads six neighbouring columns starting at first, so a select must
// list them in the same order.
GroupUser user_of_row(const Row& r, size_t first) {
    return {
        static_cast<int32_t>(int_of(r[first])),     text_of(r[first + 1]), text_of(r[first + 2]),
        static_cast<int32_t>(int_of(r[first + 3])), text_of(r[first + 4]), text_of(r[first + 5])};
}

// Event content: int16 1, int16 kind, the notice as a string, then the kind's fields.
std::string event_content(int16_t kind, const std::string& notice,
                          const std::function<void(Reply&)>& more = {}) {
    // Kinds in use: 1 joined, 2 removed, 3 group data changed, 4 dissolved, 5 quit, 6 file shared,
    // 7 file deleted. Kinds 2, 4 and 5 end after the notice.
    Reply r;
    r.int16(1).int16(kind).string(notice);
    if (more) more(r);
    return r.body();
}

// One instance serves all connections. What belongs to a single connection, such as its key copy,
// streams and byte budget, lives on the stack of serve(); the members below are shared.
class GroupServer {
  public:
    // The false here contrasts with init_group, which passes true to create the file. The notifier
    // is held by reference and must outlive the server.
    GroupServer(const GroupOptions& o, GroupNotifier& notifier)
        : db_(Database::open(o.data / "group.db", false)),
          key_(load_group_key(o.data)),
          notifier_(notifier) {
        db_->script(group_schema);
    }

    // Until this is called confirmed() refuses each login, so run_group calls it before it accepts
    // connections.
    void set_directory(std::unique_ptr<DirectoryLink> d) { directory_ = std::move(d); }

    // Runs one connection to its end. Errors thrown by the handlers surface here, outside the
    // loop, so any of them closes the conversation.
    void serve(int socket, const std::string& ip) {
        set_timeouts(socket, idle_seconds, 30);
        // Signing and verifying take the cipher by non-const reference, so each connection works
        // on its own copy instead of the shared key_.
        auto own = key_->copy();
        try {
            qzrt::CInSockStreamBuf socket_in(socket, packet_capacity);
            RequestLimit in(&socket_in);
            qzrt::IStreamReader r(&in);
            // The greeting is read once, before the loop, and counts against the budget
            // RequestLimit starts with.
            if (r.read_int() != 1) throw BadRequest("unknown greeting");
            while (true) {
                // Refills the budget for each request; without it a long-lived connection would be
                // cut off after 1 MiB in total.
                in.start();
                int32_t code = r.read_int();
                // The login is the one message without a session text. A connection may log in
                // again, and a session may be used on another connection than the one that opened
                // it.
                if (code == 0x80001) {
                    login(socket, ip, r, in, *own);
                } else {
                    request(socket, code, r, in, *own);
                }
            }
        } catch (const qzrt::eof_error&) {
        } catch (const std::exception& e) {
            // A peer that simply closes is caught above and leaves no log line; other failures are
            // logged with the peer's address.
            log_line(ip + ": group connection ends: " + e.what());
        }
    }

  private:
    using Reader = qzrt::IStreamReader;

    // The way out for all answers: the body writes into a signing stream that uses both keys and
    // passes its packets to the socket. The streams are built anew per answer, so nothing carries
    // over from the previous one.
    static void reply(int socket, qzrt::ICipher& client, qzrt::ICipher& own,
                      const std::function<void(qzrt::IStreamWriter&)>& body) {
        qzrt::COutSockStreamBuf out(socket, packet_capacity);
        qzrt::COutSignStream sign(&out, &client, &own, packet_capacity, 0, 0);
        qzrt::IStreamWriter w(&sign);
        body(w);
        // Pushes out the last, partly filled packet before the local streams go away.
        w.flush();
    }

    // The client's public key comes first and unsigned, since the signed map after it is checked
    // with that key. This ties the map to the key but says nothing about who the user is; that is
    // left to confirmed().
    void login(int socket, const std::string& ip, Reader& r, qzrt::IInStreamBuf& in,
               qzrt::ICipher& own) {
        int32_t key_length = r.read_int();
        std::string e = bounded_string(r, 8);
        std::string n = bounded_string(r, max_modulus);
        // bounded_string has capped the sizes but lets empty strings through, so emptiness matters
        // here. The announced length must agree as well: a 3-byte e and a 128-byte n need 139.
        if (n.empty() || n.size() > max_modulus || e.empty() || e.size() > 8 ||
            key_length != static_cast<int32_t>(e.size() + n.size() + 8))
            throw BadRequest("bad client key");
        qzrt::CRsa client(n.data(), static_cast<int>(n.size()), e.data(),
                          static_cast<int>(e.size()));
        qzrt::CMapData m;
        {
            // Reads through the counting stream, not the socket, so signed packets count against
            // the request's budget.
            qzrt::CInSignStream verify(&in, &client, &own);
            Reader body(&verify);
            m.deserialize(body);
        }
        GroupUser u{number(field(m, "user_sid")), field(m, "user_dcode"), field(m, "user_dname"),
                    number(field(m, "user_id")),  field(m, "user_code"),  field(m, "user_name")};
        // Starts as a refusal and is replaced whole on success, so session is present only with
        // result 0. A refused client keeps its connection and may try again.
        qzrt::CMapData answer{{"result", "1"}};
        if (confirmed(u, ip)) {
            // The session keeps the user and the public key; request() rebuilds the cipher from
            // them.
            answer = {{"result", "0"}, {"session", notifier_.begin(u, n, e)}};
            log_line("group login of user " + std::to_string(u.id) + " from " + ip);
        } else {
            log_line(ip + ": group login refused for user " + std::to_string(u.id));
        }
        // The map is written bare here, while request() sends its answer through write_dynamic, so
        // a client has to read the two differently.
        reply(socket, client, own, [&](qzrt::IStreamWriter& w) { answer.serialize(w); });
    }

    // The login carries no credential: the user's own server must vouch for a live session
    // from this address.
    bool confirmed(const GroupUser& u, const std::string& ip) {
        // Without a directory there is nobody to ask, so the login is refused.
        if (!directory_) return false;
        auto listed = directory_->lookup(u.sid);
        // run_group registers this kind of server under group_server_text. Such an entry is not a
        // user's own server and cannot vouch for one.
        if (!listed || listed->text == group_server_text) return false;
        return directory_->confirm_user(*listed, u.dcode, u.id, ip);
    }

    // Requests whose body is a flat list: add members, remove members, delete files. Keep this in
    // step with the switch in request(): a list request missing here would have its body parsed as
    // a map.
    static bool is_list_code(int32_t code) {
        return code == 0x80005 || code == 0x80006 || code == 0x8000B;
    }

    // Handles one request after the login. The body is read completely before the code is acted
    // on.
    void request(int socket, int32_t code, Reader& r, qzrt::IInStreamBuf& in, qzrt::ICipher& own) {
        // The session text stands outside the signed body because it selects the key the body is
        // checked with.
        std::string session_text = bounded_string(r, 64);
        auto session = notifier_.find(session_text);
        if (!session) throw BadRequest("unknown session");
        // Built from the key given at login, so knowing a session text is not enough without the
        // matching private key.
        qzrt::CRsa client(session->client_n.data(), static_cast<int>(session->client_n.size()),
                          session->client_e.data(), static_cast<int>(session->client_e.size()));
        qzrt::CMapData map;
        qzrt::CVectorData list;
        {
            qzrt::CInSignStream verify(&in, &client, &own);
            Reader body(&verify);
            if (is_list_code(code))
                list.deserialize(body);
            else
                map.deserialize(body);
        }
        // The acting user comes from the session, not from the body, so a request cannot name
        // someone else as its sender.
        const GroupUser& me = session->user;
        // A load answers with a table instead of a result map, so it writes its own reply and
        // skips the switch.
        if (code == 0x8000C) {
            table(socket, client, own, me, map);
            return;
        }
        qzrt::CMapData answer;
        switch (code) {
            case 0x80002:
                answer = create(me, map);
                break;
            case 0x80003:
                answer = result(update(me, map));
                break;
            case 0x80004:
                answer = result(dissolve(me, map));
                break;
            case 0x80005:
                answer = result(add_members(me, list));
                break;
            case 0x80006:
                answer = result(remove_members(me, list));
                break;
            case 0x80007:
                answer = result(quit(me, map));
                break;
            case 0x80008:
                answer = result(send_message(me, map));
                break;
            case 0x80009:
                answer = result(share_file(me, map));
                break;
            case 0x8000A:
                answer = result(downloaded(me, map));
                break;
            case 0x8000B:
                answer = result(delete_files(me, list));
                break;
            default:
                // Ends the connection without an answer. The code is logged in decimal: 0x8000D
                // shows as 524301.
                throw BadRequest("unknown request " + std::to_string(code));
        }
        reply(socket, client, own,
              [&](qzrt::IStreamWriter& w) { qzrt::write_dynamic(w, &answer); });
    }

    // The code travels as decimal text, so 2 becomes the pair result and "2".
    static qzrt::CMapData result(int r) { return {{"result", std::to_string(r)}}; }

    // Results: 0 done, 1 no such group or not a member, 2 not allowed, 3 bad or over a limit.
    int flag_of(const GroupUser& u, int32_t group) {
        // Gives 1 for an administrator, 2 for an ordinary member and 0 for neither, which also
        // covers a group that does not exist. The primary key allows at most one row.
        auto rows = db_->query(
            "select flag from grp_member where group_id = ?1 and sid = ?2 and dcode = ?3 and uid = "
            "?4",
            {int64_t{group}, int64_t{u.sid}, u.dcode, int64_t{u.id}});
        return rows.empty() ? 0 : static_cast<int>(int_of(rows[0][0]));
    }

    void remove_member(int32_t group, const GroupUser& u) {
        // Deletes nothing and reports nothing if the user is not a member. Callers fetch members()
        // beforehand, so the leaver is still on the list to be told.
        db_->execute(
            "delete from grp_member where group_id = ?1 and sid = ?2 and dcode = ?3 and uid = ?4",
            {int64_t{group}, int64_t{u.sid}, u.dcode, int64_t{u.id}});
    }

    std::vector<GroupUser> members(int32_t group) {
        // Includes the acting user, who therefore receives pushes about their own actions too.
        std::vector<GroupUser> out;
        for (auto& r : db_->query(
                 "select sid, dcode, dname, uid, code, name from grp_member where group_id = ?1",
                 {int64_t{group}}))
            out.push_back(user_of_row(r, 0));
        return out;
    }

    std::string group_name(int32_t group) {
        // Empty once the group's row is gone, so dissolve() asks before it deletes.
        auto rows = db_->query("select name from grp where id = ?1", {int64_t{group}});
        return rows.empty() ? std::string() : text_of(rows[0][0]);
    }

    // A push to each user: flag 1 a chat message, 2 an event. `about` is whom the user_*
    // keys name.
    void push(const std::vector<GroupUser>& to, int32_t group, const GroupUser& about, int flag,
              const std::string& content, int64_t id, const std::string& ctime) {
        // Built once and sent to each recipient. Numbers travel as decimal text; msg may hold
        // binary event content.
        qzrt::CMapData m{{"id", std::to_string(id)},
                         {"group_id", std::to_string(group)},
                         {"user_sid", std::to_string(about.sid)},
                         {"user_dcode", about.dcode},
                         {"user_dname", about.dname},
                         {"user_id", std::to_string(about.id)},
                         {"user_code", about.code},
                         {"user_name", about.name},
                         {"msg", content},
                         {"ctime", ctime},
                         {"flag", std::to_string(flag)}};
        for (const auto& u : to) notifier_.push(u, m);
    }

    void event(const std::vector<GroupUser>& to, int32_t group, const GroupUser& about,
               const std::string& content) {
        // The row exists only to draw the next event id. Messages are numbered separately in
        // grp_msg, so message 5 and event 5 can both exist and a client needs flag to tell them
        // apart.
        int64_t id = db_->insert("insert into grp_event default values");
        push(to, group, about, 2, content, id, time_text());
    }

    // Makes the caller the administrator of a new group. No event follows, since the creator is
    // its only member and learns the id from the answer.
    qzrt::CMapData create(const GroupUser& me, const qzrt::CMapData& m) {
        const std::string& name = field(m, "group_name");
        if (name.empty()) return result(3);
        std::string ctime = time_text();
        int64_t id = 0;
        // Both inserts succeed or neither does, so no group is left without an administrator.
        db_->transaction([&] {
            db_->execute("insert into grp(name, bulletin, ctime) values (?1, '', ?2)",
                         {name, ctime});
            // Must be read before the member row goes in, because that insert would replace the
            // last id.
            id = db_->last_insert_id();
            auto binds = user_binds(me);
            binds.insert(binds.begin(), int64_t{id});
            db_->execute("insert into grp_member values (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, '')",
                         binds);
        });
        return {{"result", "0"}, {"group_id", std::to_string(id)}, {"ctime", ctime}};
    }

    // Replaces name and bulletin together, so a client changing one has to send the other as well.
    // An empty bulletin is accepted.
    int update(const GroupUser& me, const qzrt::CMapData& m) {
        int32_t group = number(field(m, "group_id"));
        const std::string& name = field(m, "group_name");
        const std::string& bulletin = field(m, "group_bulletin", 1024);
        // The second lookup only picks the refusal: an ordinary member gets 2, an outsider 1.
        if (flag_of(me, group) != 1) return flag_of(me, group) ? 2 : 1;
        if (name.empty()) return 3;
        db_->execute("update grp set name = ?1, bulletin = ?2 where id = ?3",
                     {name, bulletin, int64_t{group}});
        event(members(group), group, me,
              event_content(3, me.name + gbk(" 修改了群资料"),
                            [&](Reply& r) { r.string(name).string(bulletin); }));
        return 0;
    }

    int dissolve(const GroupUser& me, const qzrt::CMapData& m) {
        int32_t group = number(field(m, "group_id"));
        int flag = flag_of(me, group);
        if (flag != 1) return flag ? 2 : 1;
        // The recipients and the name are taken now; after the delete both would come back empty.
        auto to = members(group);
        std::string name = group_name(group);
        // The group and all that hangs on it go together or not at all. The members are told
        // afterwards, once the deletion stands.
        db_->transaction([&] {
            // Table names cannot be bound as parameters, so they are joined into the text from
            // this fixed list.
            for (const char* t : {"grp_member", "grp_msg", "grp_file"})
                db_->execute(std::string("delete from ") + t + " where group_id = ?1",
                             {int64_t{group}});
            db_->execute("delete from grp where id = ?1", {int64_t{group}});
        });
        event(to, group, me, event_content(4, me.name + gbk(" 解散了群 ") + name));
        return 0;
    }

    // The group id, then six texts per user.
    static std::vector<GroupUser> users_of(const qzrt::CVectorData& list) {
        // 13 texts are a group id and two users. A lone group id passes too and gives an empty
        // list.
        if (list.empty() || (list.size() - 1) % 6 != 0) throw BadRequest("bad member list");
        std::vector<GroupUser> out;
        for (size_t i = 1; i + 5 < list.size(); i += 6) {
            for (size_t k = 0; k < 6; ++k)
                if (list[i + k].size() > max_text) throw BadRequest("member text too long");
            // Both numbers are parsed here, so one malformed user rejects the whole list before
            // any row is touched.
            out.push_back({number(list[i]), list[i + 1], list[i + 2], number(list[i + 3]),
                           list[i + 4], list[i + 5]});
        }
        return out;
    }

    // Adds the listed users as ordinary members. Only an administrator may do so.
    int add_members(const GroupUser& me, const qzrt::CVectorData& list) {
        int32_t group = number(list.at(0));
        auto users = users_of(list);
        int flag = flag_of(me, group);
        if (flag != 1) return flag ? 2 : 1;
        std::vector<GroupUser> added;
        for (const auto& u : users) {
            // Leaves out those already in the group and repeats within the list; a second row for
            // the same user would break the primary key.
            if (flag_of(u, group) == 0 &&
                std::none_of(added.begin(), added.end(), [&](auto& a) { return a.same(u); }))
                added.push_back(u);
        }
        // All or nothing: with 198 members, two more make 200 and pass, while three are refused
        // and nobody is added.
        if (members(group).size() + added.size() > max_members) return 3;
        for (const auto& u : added) {
            auto binds = user_binds(u);
            binds.insert(binds.begin(), int64_t{group});
            db_->execute("insert into grp_member values (?1, ?2, ?3, ?4, ?5, ?6, ?7, 2, '')",
                         binds);
        }
        // Name, bulletin and creation time go into each join event, so a newcomer learns about the
        // group without a load.
        auto info =
            db_->query("select name, bulletin, ctime from grp where id = ?1", {int64_t{group}});
        // Starts only after all the inserts, so newcomers hear of each other: adding 2 users to a
        // group of 3 sends 2 events to 5 users each.
        for (const auto& u : added) {
            event(members(group), group, u,
                  event_content(1, u.name + gbk(" 加入了群 ") + text_of(info[0][0]), [&](Reply& r) {
                      r.string(text_of(info[0][0]))
                          .string(text_of(info[0][1]))
                          .string(text_of(info[0][2]));
                  }));
        }
        return 0;
    }

    int remove_members(const GroupUser& me, const qzrt::CVectorData& list) {
        int32_t group = number(list.at(0));
        auto users = users_of(list);
        int flag = flag_of(me, group);
        if (flag != 1) return flag ? 2 : 1;
        for (const auto& u : users) {
            // Flag 0 is skipped as well, so outsiders and a user listed twice are passed over and
            // the result is still 0.
            if (flag_of(u, group) != 2) continue;  // administrators stay
            // Fetched before the removal so that the removed user is told too, and afresh for each
            // one so that those removed earlier hear no more.
            auto to = members(group);
            remove_member(group, u);
            event(to, group, u, event_content(2, u.name + gbk(" 被移出了群")));
        }
        return 0;
    }

    int quit(const GroupUser& me, const qzrt::CMapData& m) {
        int32_t group = number(field(m, "group_id"));
        int flag = flag_of(me, group);
        if (flag != 2) return flag ? 2 : 1;  // an administrator dissolves instead
        // Taken while the caller is still a member, so their own client gets the event as well.
        auto to = members(group);
        remove_member(group, me);
        event(to, group, me, event_content(5, me.name + gbk(" 退出了群")));
        return 0;
    }

    int send_message(const GroupUser& me, const qzrt::CMapData& m) {
        int32_t group = number(field(m, "group_id"));
        const std::string& content = field(m, "group_msg", max_message);
        // Any flag will do: ordinary members may write as well as administrators.
        if (flag_of(me, group) == 0) return 1;
        std::string ctime = time_text();
        auto binds = user_binds(me);
        binds.insert(binds.begin(), int64_t{group});
        // Bound as a blob to match the msg column, so the bytes are stored as they came. The binds
        // end up as ?1 group, ?2 to ?7 sender, ?8 message, ?9 time.
        binds.push_back(Blob{content});
        binds.push_back(ctime);
        int64_t id = db_->insert(
            "insert into grp_msg(group_id, sid, dcode, dname, uid, code, name, msg, ctime,"
            " flag) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1)",
            binds);
        // The row id and the stored time go out with the message, so a push and a later history
        // load agree on the time.
        push(members(group), group, me, 1, content, id, ctime);
        return 0;
    }

    // Records where a file can be fetched; the file's own bytes do not pass through here.
    int share_file(const GroupUser& me, const qzrt::CMapData& m) {
        int32_t group = number(field(m, "group_id"));
        int32_t sid = number(field(m, "file_sid"));
        int32_t file_id = number(field(m, "file_id"));
        const std::string& name = field(m, "file_name");
        const std::string& size = field(m, "file_size");
        int32_t type = number(field(m, "file_type"));
        const std::string& md5 = field(m, "file_md5");
        if (flag_of(me, group) == 0) return 1;
        // The file lives on the sharer's own server.
        if (sid != me.sid) return 2;
        std::string ctime = time_text();
        // Seven file values, six for the sharer and the time fill the 14 placeholders in that
        // order.
        std::vector<Value> binds{int64_t{group}, int64_t{sid}, int64_t{file_id}, name, size,
                                 int64_t{type},  md5};
        for (auto& b : user_binds(me)) binds.push_back(b);
        binds.push_back(ctime);
        int64_t id = db_->insert(
            "insert into grp_file(group_id, file_sid, file_id, file_name, file_size,"
            " file_type, file_md5, sid, dcode, dname, uid, code, name, ctime) values"
            " (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
            binds);
        event(members(group), group, me,
              event_content(6, me.name + gbk(" 共享了文件 ") + name, [&](Reply& r) {
                  // The first number is the row id in grp_file, which clients send back as
                  // groupfile_id; file_id is the number on the server that holds the file.
                  r.int32(static_cast<int32_t>(id)).int32(sid).int32(file_id).string(name);
                  r.string(size).int32(type).string(md5);
              }));
        return 0;
    }

    // Changes nothing: it answers 0 if the file is listed and the caller belongs to its group. An
    // unknown file and a foreign group both give 1.
    int downloaded(const GroupUser& me, const qzrt::CMapData& m) {
        int32_t id = number(field(m, "groupfile_id"));
        auto rows = db_->query("select group_id from grp_file where id = ?1", {int64_t{id}});
        if (rows.empty()) return 1;
        return flag_of(me, static_cast<int32_t>(int_of(rows[0][0]))) ? 0 : 1;
    }

    // The group id, then groupfile_id and file_name per file.
    int delete_files(const GroupUser& me, const qzrt::CVectorData& list) {
        // Five texts are a group id and two files.
        if (list.empty() || (list.size() - 1) % 2 != 0) throw BadRequest("bad file list");
        int32_t group = number(list[0]);
        int flag = flag_of(me, group);
        if (flag == 0) return 1;
        for (size_t i = 1; i + 1 < list.size(); i += 2) {
            int32_t id = number(list[i]);
            // Matching the group as well keeps a member of one group from reaching another group's
            // files by id. A file not found is skipped, so deleting it twice does no harm.
            auto rows = db_->query(
                "select sid, dcode, uid, file_name from grp_file where id = ?1 and group_id = ?2",
                {int64_t{id}, int64_t{group}});
            if (rows.empty()) continue;
            // Only the three identifying fields are filled, for the comparison with the caller
            // below.
            GroupUser owner{static_cast<int32_t>(int_of(rows[0][0])),
                            text_of(rows[0][1]),
                            {},
                            static_cast<int32_t>(int_of(rows[0][2])),
                            {},
                            {}};
            // Ends the whole request: files earlier in the list stay deleted and their events have
            // been sent.
            if (flag != 1 && !owner.same(me)) return 2;  // only its sharer or an administrator
            db_->execute("delete from grp_file where id = ?1", {int64_t{id}});
            event(members(group), group, me,
                  event_content(7, me.name + gbk(" 删除了文件 ") + text_of(rows[0][3]),
                                [&](Reply& r) { r.int32(id); }));
        }
        return 0;
    }

    // Runs one of the fixed queries, picked by load_type, and flattens its rows into texts. A
    // non-empty refusal means no table is sent.
    void table(int socket, qzrt::ICipher& client, qzrt::ICipher& own, const GroupUser& me,
               const qzrt::CMapData& m) {
        const std::string& type = field(m, "load_type");
        std::vector<Row> rows;
        int columns = 0;
        std::string refusal;
        const std::vector<Value> who{int64_t{me.sid}, me.dcode, int64_t{me.id}};
        // The only load without a group_id. The join on the caller's own member rows limits it to
        // their groups.
        if (type == "loadGroupInfo") {
            columns = 5;
            rows = db_->query(
                "select g.id, g.name, g.bulletin, g.ctime, m.flag from grp g join grp_member m"
                " on m.group_id = g.id where m.sid = ?1 and m.dcode = ?2 and m.uid = ?3"
                " order by g.id",
                who);
        } else {
            int32_t group = number(field(m, "group_id"));
            // Comes before the type is examined, so an outsider gets this refusal even for an
            // unknown load_type.
            if (flag_of(me, group) == 0) {
                refusal = gbk("不是该群成员");
            } else if (type == "loadGroupInfoById") {
                columns = 4;
                rows = db_->query(
                    "select g.name, g.bulletin, g.ctime, m.flag from grp g join grp_member m on"
                    " m.group_id = g.id where g.id = ?1 and m.sid = ?2 and m.dcode = ?3 and"
                    " m.uid = ?4",
                    {int64_t{group}, who[0], who[1], who[2]});
            } else if (type == "loadGroupUser") {
                // Must not exceed the number of selected columns, since the cells are picked by
                // index. Ordering by flag puts administrators first.
                columns = 8;
                rows = db_->query(
                    "select sid, dcode, dname, uid, code, name, flag, kept from grp_member"
                    " where group_id = ?1 order by flag, sid, dcode, uid",
                    {int64_t{group}});
            } else if (type == "loadGroupMsgHis") {
                // The inner query takes the newest 200 messages, the outer one turns them back
                // into oldest first. It selects an eleventh column, id, for that ordering only;
                // with 10 here it is not sent.
                columns = 10;
                rows = db_->query(
                    "select * from (select group_id, sid, dcode, dname, uid, code, name, msg,"
                    " ctime, flag, id from grp_msg where group_id = ?1 order by id desc limit 200)"
                    " order by id",
                    {int64_t{group}});
            } else if (type == "loadGroupFile") {
                columns = 14;
                rows = db_->query(
                    "select id, file_sid, file_id, file_name, file_size, file_type, file_md5, sid,"
                    " dcode, dname, uid, code, name, ctime from grp_file where group_id = ?1"
                    " order by id",
                    {int64_t{group}});
            } else {
                refusal = gbk("未知的查询");
            }
        }
        reply(socket, client, own, [&](qzrt::IStreamWriter& w) {
            if (!refusal.empty()) {
                // The leading number tells the client what follows: 1 and a text, or 0 and a
                // table.
                w.write_int(1);
                w.write_string(refusal);
                return;
            }
            // Row after row in one flat list: with 5 columns, the cell at row 2, column 3,
            // counting from 0, is number 13. The client splits it by the two counts sent first.
            qzrt::CVectorData cells;
            for (const auto& row : rows)
                for (int c = 0; c < columns; ++c)
                    cells.push_back(text_of(row[static_cast<size_t>(c)]));
            w.write_int(0);
            w.write_int(columns);
            w.write_int(static_cast<int32_t>(rows.size()));
            cells.serialize(w);
        });
    }

    std::unique_ptr<Database> db_;
    // Used only as the source of the per-connection copies made in serve().
    std::unique_ptr<qzrt::CRsa> key_;
    GroupNotifier& notifier_;
    // Null when the server runs without a directory.
    std::unique_ptr<DirectoryLink> directory_;
};

}  // namespace

void init_group(const fs::path& data, int server_id) {
    // Keeps a second init from touching an existing server's data.
    if (fs::exists(data / "group.db"))
        throw std::runtime_error(data.string() + " already holds a group server");
    // Checked before the database is opened, so a bad id leaves no file behind that would block
    // the next try.
    if (server_id <= 0) throw std::runtime_error("--server-id must be positive");
    auto db = Database::open(data / "group.db", true);
    db->script(group_schema);
    // The name is derived from the id, so id 7 gives 群服务器7. run_group reads both back when it
    // registers.
    db->execute("insert into qz_server values ('server_id', ?1), ('server_name', ?2)",
                {std::to_string(server_id), gbk("群服务器") + std::to_string(server_id)});
    init_group_keys(data);
}

int run_group(const GroupOptions& o) {
    // Declared before the server that refers to it, and so destroyed after it.
    GroupNotifier notifier(o.host, o.udp_port);
    GroupServer server(o, notifier);
    // Opened before the registration below, which has to announce the ports actually in use.
    Listener listener(o.host, o.port);
    if (!o.directory.empty()) {
        std::string host;
        uint16_t port = 0;
        if (!split_address(o.directory, host, port))
            throw std::runtime_error("--directory wants HOST:PORT");
        // A handle of its own for reading the id and name, closed at the end of this block.
        auto db = Database::open(o.data / "group.db", false);
        int32_t id = 0;
        std::string name;
        for (const auto& row : db->query("select k, v from qz_server")) {
            if (text_of(row[0]) == "server_id") id = static_cast<int32_t>(int_of(row[1]));
            if (text_of(row[0]) == "server_name") name = text_of(row[1]);
        }
        // group_server_text marks the entry as a group server, which is what confirmed() looks for
        // when it refuses one as a user's home.
        ServerEntry self{id,
                         name,
                         advertised_host(o.public_host, listener.host()),
                         group_server_text,
                         listener.port(),
                         notifier.port()};
        auto link =
            std::make_unique<DirectoryLink>(host, port, load_deployment_key(o.directory_key), self);
        std::string why;
        // A failed first registration stops the start with its reason; the keeper runs only after
        // one has succeeded.
        if (!link->register_now(why)) throw std::runtime_error(why);
        link->start_keeper();
        server.set_directory(std::move(link));
    }
    notifier.start();
    std::printf("listening %s:%u udp %u\n", listener.host().c_str(),
                static_cast<unsigned>(listener.port()), static_cast<unsigned>(notifier.port()));
    // Piped output is usually buffered in blocks, so without the flush a process waiting for this
    // line might not see it.
    std::fflush(stdout);
    // Holds this thread until the listener stops; only then is the notifier shut down, as handlers
    // push through it.
    listener.run([&](int socket, const std::string& ip) { server.serve(socket, ip); });
    notifier.stop();
    return 0;
}

}  // namespace qzserver
