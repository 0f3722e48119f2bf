// The work role driven with raw frames: login rules, attach, poll and chat, look-up and the
// foreign accesses.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "in_process_work.h"
#include "platform/text.h"
#include "raw_client.h"
#include "server/init.h"
#include "server/store/database.h"
#include "server/work/work_server.h"

namespace {

using qztest::Peer;
using servertest::RawClient;

// The returned Peer has to outlive its clients, which take it by reference; the tests declare it
// first, so it is destroyed last. With the default id of 1, chat tests can address this server as
// server 1.
std::unique_ptr<Peer> work(std::vector<std::string> run_args = {}, int id = 1) {
    qztest::PeerOptions o;
    o.server_id = id;
    o.run_args = std::move(run_args);
    return Peer::start(o);
}

// The client sits behind a pointer so that a test can drop the connection early with reset() and
// still read the login reply.
struct LoggedIn {
    std::unique_ptr<RawClient> client;
    servertest::LoginReply reply;
};

// The handshake has to come before the login. Its failure is recorded without stopping, because
// this function returns a value. The login status is left to the caller, since several tests
// expect a refusal.
LoggedIn log_in(const Peer& p, const std::string& code, int32_t flag = 0) {
    LoggedIn l{std::make_unique<RawClient>(p), {}};
    EXPECT_TRUE(l.client->handshake());
    l.reply = l.client->login(p.account(code), flag);
    return l;
}

TEST(Demo, AccountsCoverEveryUserTypeAndPasswordsAreNotStoredInTheClear) {
    // An id other than the default 1 makes the two server_id checks below meaningful: a server
    // that ignored its setting would answer 1 and fail.
    auto p = work({}, 2);
    ASSERT_GE(p->accounts().size(), 5u);
    std::set<int> types;
    for (const auto& a : p->accounts()) {
        EXPECT_EQ(a.server_id, 2);
        // zhaoliu gets in only with the flag -9; with 0 the login is refused, as the refusal test
        // below checks.
        auto l = log_in(*p, a.user_code, a.user_code == "zhaoliu" ? -9 : 0);
        ASSERT_EQ(l.reply.status, 2) << a.user_code;
        EXPECT_EQ(l.reply.server_id, 2);
        EXPECT_EQ(platform::utf8(l.reply.user_name), a.user_name);
        EXPECT_EQ(l.reply.set_year, "2024");
        types.insert(l.reply.user_type);
    }
    // Comparing whole sets catches a user type that no account covers as well as one that should
    // not occur.
    EXPECT_EQ(types, (std::set<int>{1, 2, 3, -9}));

    if (qztest::on_postgresql()) return;  // the file below is SQLite's
    std::ifstream db(p->data() / "work.db", std::ios::binary);
    // The search runs over the raw bytes of the whole file, so a password is found whichever table
    // or column holds it. The plain MD5 is looked for too, as storing that would also fail the
    // test.
    std::string bytes((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
    for (const auto& a : p->accounts()) {
        EXPECT_EQ(bytes.find(a.password), std::string::npos);
        EXPECT_EQ(bytes.find(qzserver::md5_hex(a.password)), std::string::npos);
    }
}

TEST(Demo, EveryUserHasTheOrganisationRowItsTypeQueries) {
    auto p = work();
    // Two stores are needed: users of types 1, 2 and 3 have their organisation in the 005:2024
    // scope, the remaining type has it in the main store.
    auto org = qztest::open_store(*p, "005:2024");
    auto main = qztest::open_store(*p);
    for (const auto& a : p->accounts()) {
        auto l = log_in(*p, a.user_code, a.user_code == "zhaoliu" ? -9 : 0);
        ASSERT_EQ(l.reply.status, 2);
        std::vector<qzserver::Row> rows;
        int64_t id = l.reply.user_id;
        // The user type picks the query: 1 and 2 join to a department, 3 to an agency of the
        // scope, and -9 to an agency in the main store. Each query takes the user id from the
        // login reply, so that id must match the row in the store queried.
        if (l.reply.user_type == 1 || l.reply.user_type == 2) {
            rows = org->query(
                " select m.itemid, m.code, m.name, 1 from t_pubuser u1, t_Pubmofdep m where "
                "(u1.orgtype = 1 or u1.orgtype=2) and u1.organid = m.itemid and u1.status <> 3 and "
                "u1.itemid = ?1",
                {id});
        } else if (l.reply.user_type == 3) {
            rows = org->query(
                "select e.itemid, e.code, e.name, 3 from t_pubuser u2, t_pubagency e where "
                "u2.orgtype = 3 and u2.organid = e.itemid and u2.status <> 3 and u2.itemid = ?1",
                {id});
        } else {
            rows = main->query(
                "select b.itemid, b.code, b.name, a.type from vrnt_user a, vrnt_agency b where "
                "a.organid = b.itemid and a.status <> 3 and a.itemid = ?1",
                {id});
        }
        // Exactly one row is required. None would mean a missing user, a status of 3 or an
        // organisation id that leads nowhere; two would mean a duplicate.
        EXPECT_EQ(rows.size(), 1u) << a.user_code;
    }
    auto div =
        main->query("select name from sys_division where code = ?1", {p->accounts()[0].division});
    ASSERT_EQ(div.size(), 1u);
    EXPECT_EQ(platform::utf8(qzserver::text_of(div[0][0])), "北京市");
}

TEST(Login, RefusesWrongPasswordsUnknownUsersAndTheWrongKindOfUser) {
    auto p = work();
    const auto& a = p->account("zhangsan");
    // Each case departs from a working login in one respect, so a refusal points at the rule being
    // tested.
    struct Case {
        std::string division, code, password;
        int32_t flag;
    } cases[] = {
        {a.division, a.user_code, a.password + "x", 0},
        {a.division, "nobody", a.password, 0},
        {"310000", a.user_code, a.password, 0},                      // another division
        {a.division, a.user_code, a.password, -9},                   // not a sibling-system user
        {a.division, "zhaoliu", p->account("zhaoliu").password, 0},  // a sibling user needs -9
    };
    for (const auto& c : cases) {
        // Every attempt needs its own connection, because a refused login ends with the server
        // closing it.
        RawClient cl(*p);
        ASSERT_TRUE(cl.handshake());
        EXPECT_NE(cl.login(c.division, c.code, c.password, c.flag).status, 2)
            << c.code << " " << c.flag;
        EXPECT_TRUE(cl.closed_by_server());
    }
}

// The seconds a refusal for now asks to wait ("... 请 N 秒后再试"), or -1.
int64_t wait_of(const servertest::LoginReply& r) {
    std::string t = platform::utf8(r.text);
    auto at = t.find("请 ");
    if (r.status != 0xF004 || at == std::string::npos) return -1;
    return std::stoll(t.substr(at + 4));
}

// A work server served in this process on a clock of the test's own (milliseconds).
struct ClockedWork {
    std::unique_ptr<Peer> peer = work();
    std::atomic<int64_t> now_ms{1'000'000'000};
    std::unique_ptr<servertest::InProcessWork> server;
    ClockedWork() {
        peer->stop();
        qzserver::WorkOptions o;
        o.login.clock = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load()));
        };
        server = std::make_unique<servertest::InProcessWork>(*peer, o);
    }
};

// Guessing a password: each failure past the first three makes the next try wait twice as
// long, up to a minute; the twentieth locks the user out for a quarter of an hour. A try
// that comes early is refused without looking at the password, so even the right one waits;
// the right one after the wait clears the count. The server's clock is the test's.
TEST(Login, GuessesWaitLongerAndLongerAndThenLockTheUserOut) {
    ClockedWork cw;
    auto& p = cw.peer;
    auto& now_ms = cw.now_ms;
    auto& w = *cw.server;
    auto login = [&](const std::string& user, const std::string& password,
                     const std::string& ip = "10.0.0.1") {
        const auto& a = p->account(user);
        return w.connect(ip)->login(a.division, a.user_code, password);
    };
    const std::string right = p->account("lisi").password;

    std::vector<int64_t> waits;
    for (int i = 0; i < 20; ++i) {
        auto r = login("lisi", "wrong");
        ASSERT_TRUE(r.status == 0 || r.status == 0xF004) << r.status;
        waits.push_back(r.status == 0 ? 0 : wait_of(r));
        if (waits.back() > 0) {
            now_ms += waits.back() * 1000 - 1;
            EXPECT_EQ(wait_of(login("lisi", right)), 1) << "failure " << i + 1;
            now_ms += 1;
        }
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{0,  0,  0,  1,  2,  4,  8,  16, 32, 60,
                                           60, 60, 60, 60, 60, 60, 60, 60, 60, 900}));
    // The last answer said the user is locked; so does every try until the time is over.
    now_ms -= 900 * 1000;
    now_ms += 10 * 1000;
    auto locked = login("lisi", right);
    EXPECT_EQ(wait_of(locked), 890);
    EXPECT_NE(platform::utf8(locked.text).find("锁定"), std::string::npos);
    // Another user from another address is not held up.
    EXPECT_EQ(login("zhangsan", p->account("zhangsan").password, "10.0.0.9").status, 2);

    now_ms += 890 * 1000;
    {
        auto c = w.connect("10.0.0.1");
        EXPECT_EQ(c->login(p->account("lisi")).status, 2);
    }
    // Cleared: three free failures again.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(login("lisi", "wrong").status, 0);
    EXPECT_EQ(wait_of(login("lisi", "wrong")), 1);
}

// One address trying many users: past ten failures the address waits, whoever it names;
// other addresses are served as before.
TEST(Login, AnAddressTryingManyUsersWaitsAndOthersDoNot) {
    ClockedWork cw;
    auto& p = cw.peer;
    auto& w = *cw.server;
    const auto& a = p->account("wangwu");
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(w.connect("10.0.0.2")->login(a.division, "用户" + std::to_string(i), "x").status,
                  0);
    auto eleventh = w.connect("10.0.0.2")->login(a.division, "用户x", "x");
    EXPECT_EQ(wait_of(eleventh), 1);
    EXPECT_NE(platform::utf8(eleventh.text).find("地址"), std::string::npos);
    EXPECT_EQ(wait_of(w.connect("10.0.0.2")->login(a)), 1);
    EXPECT_EQ(w.connect("10.0.0.3")->login(a).status, 2);
}

// The same against the server as it runs: the fourth wrong password is answered with the
// wait, and the right one that follows at once is refused unchecked.
TEST(Login, WrongPasswordsMakeTheNextTryWait) {
    auto p = work();
    const auto& a = p->account("wangwu");
    for (int i = 0; i < 3; ++i) {
        RawClient c(*p);
        ASSERT_TRUE(c.handshake());
        EXPECT_EQ(c.login(a.division, a.user_code, "wrong").status, 0);
    }
    RawClient fourth(*p);
    ASSERT_TRUE(fourth.handshake());
    EXPECT_EQ(wait_of(fourth.login(a.division, a.user_code, "wrong")), 1);
    RawClient early(*p);
    ASSERT_TRUE(early.handshake());
    auto r = early.login(a);
    EXPECT_EQ(r.status, 0xF004);
    EXPECT_NE(platform::utf8(r.text).find("秒后再试"), std::string::npos);
}

// A store that fails while a login is checked: the answer says the server could not check
// it (0xF005 with words), never that the password was wrong, and counts as no failure.
TEST(Login, AStoreThatCannotCheckTheLoginIsTheServersFailure) {
    auto p = work();
    auto store = qztest::open_store(*p);
    store->execute("alter table qz_account rename to qz_account_gone");
    for (int i = 0; i < 5; ++i) {
        auto r = log_in(*p, "zhangsan");
        EXPECT_EQ(r.reply.status, 0xF005);
        EXPECT_NE(platform::utf8(r.reply.text).find("无法验证"), std::string::npos);
    }
    store->execute("alter table qz_account_gone rename to qz_account");
    EXPECT_EQ(log_in(*p, "zhangsan").reply.status, 2);
}

TEST(Login, SecondLoginOfALiveUserIsRefusedByDefault) {
    auto p = work();
    auto first = log_in(*p, "zhangsan");
    ASSERT_EQ(first.reply.status, 2);
    auto second = log_in(*p, "zhangsan");
    EXPECT_EQ(second.reply.status, 0xF002);

    // Once the first session's connection is gone the user may log in again.
    first.client.reset();
    // The server notices the closed connection in its own time, so the login is retried, at most
    // 200 times. Until it succeeds only 0xF002 is acceptable; another status stops the test at
    // once.
    for (int i = 0; i < 200; ++i) {
        auto again = log_in(*p, "zhangsan");
        if (again.reply.status == 2) return;
        ASSERT_EQ(again.reply.status, 0xF002);
    }
    FAIL() << "the closed session stayed live";
}

TEST(Login, ASessionWhoseRequestFailsInTheStoreEndsAndTheUserMayLogInAgain) {
    auto p = work();
    auto first = log_in(*p, "zhangsan");
    ASSERT_EQ(first.reply.status, 2);
    // The table the offer count reads goes away under the running server.
    qztest::open_store(*p)->execute("drop table t_recv_files");
    // No reply is read here: the expected outcome of the failed query is the close itself, checked
    // next.
    first.client->send(qzserver::Reply().int32(0x50010).int32(0));
    EXPECT_TRUE(first.client->closed_by_server());
    // The server closes the connection after it has ended the session.
    EXPECT_EQ(log_in(*p, "zhangsan").reply.status, 2);
}

TEST(Login, WithReplaceTheNewLoginWinsAndTheOldSessionIsToldWhere) {
    auto p = work({"--second-login", "replace"});
    auto first = log_in(*p, "zhangsan");
    ASSERT_EQ(first.reply.status, 2);
    auto second = log_in(*p, "zhangsan");
    ASSERT_EQ(second.reply.status, 2);

    // The replaced session's connection is still open at this point. It learns of the new login
    // from its next poll, and is closed after that answer.
    first.client->poll(p->account("zhangsan").division, first.reply.user_id);
    auto& in = first.client->in();
    // One message is waiting, followed by the time, which is skipped. The message is 0x50017 with
    // the address the new login came from, here the loopback address because the test's clients
    // run on the same machine.
    EXPECT_EQ(in.int32(), 1);
    in.int32();
    EXPECT_EQ(in.int32(), 0x50017);
    EXPECT_EQ(in.string(100), "127.0.0.1");
    EXPECT_TRUE(first.client->closed_by_server());

    // The old session's halves no longer attach; the new one's do.
    RawClient stale(*p);
    // A new connection is needed for each attach, with its own handshake first. The halves offered
    // are those of the earlier session, not the ones this handshake produced.
    ASSERT_TRUE(stale.handshake());
    EXPECT_NE(stale.attach(first.client->halves()), 2);
    RawClient fresh(*p);
    ASSERT_TRUE(fresh.handshake());
    EXPECT_EQ(fresh.attach(second.client->halves()), 2);
}

TEST(Login, AdminOnlyServerTurnsOtherUsersAwayWithF003) {
    auto p = work({"--admin-only"});
    EXPECT_EQ(log_in(*p, "zhangsan").reply.status, 0xF003);
    EXPECT_EQ(log_in(*p, "admin").reply.status, 2);
}

TEST(Attach, SucceedsWithTheSessionsHalvesOnly) {
    auto p = work();
    auto s = log_in(*p, "lisi");
    ASSERT_EQ(s.reply.status, 2);
    RawClient good(*p);
    ASSERT_TRUE(good.handshake());
    EXPECT_EQ(good.attach(s.client->halves()), 2);
    // An attached connection may poll for the session's user.
    good.poll(p->account("lisi").division, s.reply.user_id);
    // A count of zero is a proper answer to the poll; a connection without the right to poll would
    // have been closed instead.
    EXPECT_EQ(good.in().int32(), 0);

    // The first set has the session's true values in each other's place, so it passes only if the
    // server does not tell the two apart. The second has the right length but invented bytes, and
    // the third belongs to a connection that attached without logging in itself.
    qzserver::Halves swapped{s.client->halves().server, s.client->halves().client};
    qzserver::Halves other{std::string(8, 'a'), std::string(8, 'b')};
    for (const auto& h : {swapped, other, good.halves()}) {
        RawClient bad(*p);
        ASSERT_TRUE(bad.handshake());
        EXPECT_NE(bad.attach(h), 2);
        EXPECT_TRUE(bad.closed_by_server());
    }
}

TEST(Poll, EmptyQueueAnswersCountZeroAndTheTimeInEightBytes) {
    auto p = work();
    auto s = log_in(*p, "zhangsan");
    ASSERT_EQ(s.reply.status, 2);
    // Taken before the poll, so the server's time cannot be earlier on the same clock. The 60
    // seconds above it leave room for a slow run.
    auto before = static_cast<int32_t>(std::time(nullptr));
    s.client->poll(p->account("zhangsan").division, s.reply.user_id);
    auto& in = s.client->in();
    EXPECT_EQ(in.int32(), 0);
    int32_t t = in.int32();
    EXPECT_GE(t, before);
    EXPECT_LE(t, before + 60);
    // Eight bytes are the two 32-bit values just read, and nothing may follow them.
    EXPECT_EQ(in.frame_size(), 8u);
    EXPECT_EQ(in.left(), 0u);
}

TEST(Poll, ANoticeIsKeptUntilTheNextPollShowsItArrived) {
    auto p = work({"--second-login", "replace"});
    const std::string div = p->account("zhangsan").division;
    auto first = log_in(*p, "zhangsan");
    ASSERT_EQ(first.reply.status, 2);
    auto sender = log_in(*p, "lisi");
    ASSERT_EQ(sender.reply.status, 2);
    qzserver::Reply chat;
    chat.int32(0x50001).int32(1).string(div).int32(first.reply.user_id);
    chat.int32(1).string(div).int32(sender.reply.user_id).string("x").string("在吗").int32(0);
    chat.int32(0);
    sender.client->send(chat);
    ASSERT_EQ(sender.client->in().int32(), 1);

    // The reply carrying it is lost: this session never polls again.
    first.client->poll(div, first.reply.user_id);
    EXPECT_EQ(first.client->in().int32(), 1);
    auto again = log_in(*p, "zhangsan");
    ASSERT_EQ(again.reply.status, 2);
    for (int32_t waiting : {1, 0}) {
        again.client->poll(div, again.reply.user_id);
        auto& in = again.client->in();
        EXPECT_EQ(in.int32(), waiting);
        in.int32();
        if (waiting == 0) break;
        EXPECT_EQ(in.int32(), 0x50001);
        in.int32();
        in.string(64);
        in.int32();
        in.int32();
        in.string(64);
        in.int32();
        in.string(64);
        EXPECT_EQ(in.string(64), "在吗");
        in.int32();
        in.int32();
    }
}

TEST(Poll, NotLoggedInOrForAnotherUserClosesTheConnection) {
    auto p = work();
    {
        RawClient cl(*p);
        ASSERT_TRUE(cl.handshake());
        cl.poll(p->account("lisi").division, 1002);
        EXPECT_TRUE(cl.closed_by_server());
    }
    auto s = log_in(*p, "zhangsan");
    ASSERT_EQ(s.reply.status, 2);
    // This session is valid, but the poll names another user's division and id. Being logged in
    // does not entitle a client to someone else's queue.
    s.client->poll(p->account("lisi").division, 1002);
    EXPECT_TRUE(s.client->closed_by_server());
}

// Sends a chat message the way the client does: the code alone, then the ten fields.
int32_t send_chat(RawClient& cl, int32_t to_server, const std::string& to_div, int32_t to_user,
                  const std::string& content, int32_t& time_out) {
    cl.send(qzserver::Reply().int32(0x50001));
    qzserver::Reply fields;
    fields.int32(to_server).string(to_div).int32(to_user);
    // The sender fields are false on purpose: server 77, division 999999, user 4242 and the name
    // "forged". The chat test checks that the recipient sees the logged-in user's own values
    // instead.
    fields.int32(77).string("999999").int32(4242).string("forged").string(content).int32(0).int32(
        0);
    cl.send(fields);
    // The status is 1 when the message was queued and 0 when it was refused. The time follows in
    // both cases and has to be read, or the next reply would start at the wrong place.
    int32_t status = cl.in().int32();
    time_out = cl.in().int32();
    return status;
}

TEST(Chat, MessageIsQueuedForTheRecipientWithTheSendersTrueIdentity) {
    auto p = work();
    auto a = log_in(*p, "zhangsan");
    auto b = log_in(*p, "sunqi");
    ASSERT_EQ(a.reply.status, 2);
    ASSERT_EQ(b.reply.status, 2);
    const auto& bdiv = p->account("sunqi").division;
    // The content starts with a zero byte, so its length of 2 is given explicitly. A step that
    // treated the content as a C string would deliver it empty.
    const std::string content = std::string("\0\x01", 2) + platform::gbk("你好");

    int32_t t1 = 0, t2 = 0;
    ASSERT_EQ(send_chat(*a.client, 1, bdiv, b.reply.user_id, content, t1), 1);
    ASSERT_EQ(send_chat(*a.client, 1, bdiv, b.reply.user_id, "second", t2), 1);
    EXPECT_GT(t1, 0);

    auto& in = b.client->in();
    b.client->poll(bdiv, b.reply.user_id);
    EXPECT_EQ(in.int32(), 2);  // two waiting, this one included
    in.int32();
    EXPECT_EQ(in.int32(), 0x50001);
    // First comes the recipient as server, division and user, then the sender in the same order
    // plus a name. The sender's server is 1 here although the client wrote 77.
    EXPECT_EQ(in.int32(), 1);
    EXPECT_EQ(in.string(64), bdiv);
    EXPECT_EQ(in.int32(), b.reply.user_id);
    EXPECT_EQ(in.int32(), 1);
    EXPECT_EQ(in.string(64), p->account("zhangsan").division);
    EXPECT_EQ(in.int32(), a.reply.user_id);
    EXPECT_EQ(in.string(64), a.reply.user_name);
    EXPECT_EQ(in.string(1024), content);
    // The recipient gets the same time that the sender was told in the reply.
    EXPECT_EQ(in.int32(), t1);
    EXPECT_EQ(in.int32(), 0);

    // Each poll delivers one message, oldest first, so the counts run 2, 1, 0. The skipped reads
    // must follow the field order exactly for "second" to be read as the content.
    b.client->poll(bdiv, b.reply.user_id);
    EXPECT_EQ(in.int32(), 1);
    in.int32();
    EXPECT_EQ(in.int32(), 0x50001);
    in.int32();
    in.string(64);
    in.int32();
    in.int32();
    in.string(64);
    in.int32();
    in.string(64);
    EXPECT_EQ(in.string(64), "second");
    in.int32();
    in.int32();

    b.client->poll(bdiv, b.reply.user_id);
    EXPECT_EQ(in.int32(), 0);
}

TEST(Chat, RecipientsThisServerDoesNotHaveAreRefused) {
    auto p = work();
    auto a = log_in(*p, "zhangsan");
    ASSERT_EQ(a.reply.status, 2);
    int32_t t = -1;
    // The three refusals cover another server, a user id that does not exist here, and an existing
    // id under a division that is not its own.
    EXPECT_EQ(send_chat(*a.client, 2, "310000", 2001, "x", t), 0);
    EXPECT_EQ(send_chat(*a.client, 1, "110000", 1999, "x", t), 0);
    EXPECT_EQ(send_chat(*a.client, 1, "110101", 1001, "x", t), 0);  // right id, wrong division
}

// Reads one poll's answer: the presence notice it carries, or nothing when the queue was empty.
std::optional<std::pair<int32_t, int32_t>> polled_presence(LoggedIn& l, const std::string& div) {
    auto& in = l.client->in();
    l.client->poll(div, l.reply.user_id);
    int32_t waiting = in.int32();
    in.int32();
    if (waiting == 0) return std::nullopt;
    EXPECT_EQ(waiting, 1);
    EXPECT_EQ(in.int32(), 0x50007);
    EXPECT_EQ(in.int32(), 1);  // the server of whom it tells
    in.string(64);
    int32_t user = in.int32();
    return std::pair{user, in.int32()};
}

// A login and a logout are told to every friend online on this server once, whichever groups
// list them; a friend offline and a user who lists someone else's namesake are told nothing.
TEST(Presence, ALoginAndALogoutReachEveryOnlineFriendOnce) {
    auto p = work();
    const auto& me = p->account("zhangsan");
    const std::vector<std::string> friend_codes = {"lisi", "wangwu", "admin"};
    std::vector<LoggedIn> friends;
    for (const auto& code : friend_codes) {
        friends.push_back(log_in(*p, code));
        ASSERT_EQ(friends.back().reply.status, 2) << code;
    }
    auto other = log_in(*p, "sunqi");
    ASSERT_EQ(other.reply.status, 2);
    auto my_id = qztest::work_db_rows(
        p->data(), "select user_id from qz_account where user_code = 'zhangsan'")[0][0];
    auto row = [&](const std::string& div, int32_t user, int group, int server) {
        return "(" + std::to_string(user) + ", '" + div + "', " + std::to_string(group) + ", " +
               std::to_string(server) + ", '" + me.division + "', " + my_id + ")";
    };
    std::string rows;
    for (size_t i = 0; i < friends.size(); ++i)
        rows += row(p->account(friend_codes[i]).division, friends[i].reply.user_id, 1, 1) + ", ";
    rows += row(p->account("lisi").division, friends[0].reply.user_id, 2, 1) + ", ";
    rows += row(p->account("zhaoliu").division, 1004, 1, 1) + ", ";  // never logs in
    rows += row(p->account("sunqi").division, other.reply.user_id, 1, 2);
    qztest::work_db_rows(p->data(),
                         "insert into t_friend (user_id, div_id, friend_group_id,"
                         " friend_server_id, friend_div_id, friend_user_id) values " +
                             rows);

    // The server tells the friends after its login answer: each polls until told, once.
    auto each_friend_told = [&](std::pair<int32_t, int32_t> expected) {
        for (size_t i = 0; i < friends.size(); ++i) {
            const auto& div = p->account(friend_codes[i]).division;
            std::optional<std::pair<int32_t, int32_t>> told;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!told && std::chrono::steady_clock::now() < deadline)
                told = polled_presence(friends[i], div);
            EXPECT_EQ(told, expected) << friend_codes[i];
            EXPECT_EQ(polled_presence(friends[i], div), std::nullopt) << friend_codes[i];
        }
        EXPECT_EQ(polled_presence(other, p->account("sunqi").division), std::nullopt);
        EXPECT_EQ(qztest::work_db_rows(p->data(), "select count(*) from qz_notice")[0][0], "0");
    };
    auto mine = log_in(*p, "zhangsan");
    ASSERT_EQ(mine.reply.status, 2);
    each_friend_told({mine.reply.user_id, 1});
    mine.client.reset();
    each_friend_told({mine.reply.user_id, 0});
}

// A work server served in this process on one end of a socket pair, on a clock the test sets.
struct InProcessWork {
    InProcessWork() {
        char tmpl[] = "/tmp/qzwork-clock.XXXXXX";
        data = ::mkdtemp(tmpl);
        qzserver::InitOptions init;
        init.data = data;
        init.role = "work";
        init.demo = true;
        qzserver::init_data(init);
        qzserver::WorkOptions o;
        o.data = data;
        o.clock = [this] { return now.load(); };
        service = std::make_unique<qzserver::WorkService>(o);
        int fd[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0)
            throw std::runtime_error("socketpair");
        client = fd[0];
        server = fd[1];
        ticket = admission.admit("127.0.0.1");
        thread = std::thread([this] {
            service->serve(server, *ticket);
            ::shutdown(server, SHUT_RDWR);
        });
    }
    ~InProcessWork() {
        ::shutdown(client, SHUT_RDWR);
        thread.join();
        ::close(client);
        ::close(server);
        service.reset();
        std::filesystem::remove_all(data);
    }
    void set_max_trans(const std::string& value) {
        qzserver::Database::open(data / "work.db", false)
            ->execute("update sys_config set v = ?1 where k = 'maxtransbyte'", {value});
    }

    std::filesystem::path data;
    std::atomic<std::chrono::steady_clock::time_point> now{
        std::chrono::steady_clock::time_point(std::chrono::hours(1))};
    qzserver::Admission admission{qzserver::ConnectionLimits{}};
    std::unique_ptr<qzserver::WorkService> service;
    std::unique_ptr<qzserver::Admission::Ticket> ticket;
    int client = -1, server = -1;
    std::thread thread;
};

// A lowered "maxtransbyte" reaches a live session's replies within a second of the change,
// and not before the server reads it again.
TEST(FrameSetting, ALoweredValueReachesTheSessionWithinASecond) {
    InProcessWork w;
    w.set_max_trans("8192");
    // The first demo account: server, division, user code, password, name.
    std::ifstream accounts(w.data / "demo-accounts.txt");
    std::string id, division, code, password;
    std::getline(accounts, id, '\t');
    std::getline(accounts, division, '\t');
    std::getline(accounts, code, '\t');
    std::getline(accounts, password, '\t');
    auto halves = qzserver::offer_handshake(w.client);
    ASSERT_TRUE(halves);
    qzserver::Reply plain;
    plain.string(division).string(code).string(qzserver::md5_hex(password)).int32(0);
    qzserver::Reply login;
    login.int32(1).int16(1).int32(static_cast<int32_t>(plain.body().size()));
    login.raw(RawClient::encrypt_block(*halves, plain.body()));
    ASSERT_TRUE(login.send(w.client, 1 << 20));
    qzserver::FrameReader in(w.client, 1 << 20);
    ASSERT_EQ(in.int32(), 2);
    in.int32();
    const int32_t user = in.int32();
    in.string(1024);
    in.int32();
    in.string(1024);
    in.string(1024);

    // Two long messages to oneself, queued while the session holds 8192-byte frames.
    const std::string content(3000, 'm');
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(qzserver::Reply().int32(0x50001).send(w.client, 1 << 20));
        qzserver::Reply f;
        f.int32(1).string(division).int32(user).int32(1).string(division).int32(user).string("");
        f.string(content).int32(0).int32(0);
        ASSERT_TRUE(f.send(w.client, 1 << 20));
        ASSERT_EQ(in.int32(), 1);
        in.int32();
    }
    w.set_max_trans("1024");
    // A poll's answer, which carries one of the messages: the size of its first frame.
    auto first_frame_of_poll = [&] {
        qzserver::Reply().int32(0x40001).string(division).int32(user).send(w.client, 1 << 20);
        in.int32();  // waiting
        uint32_t first = in.frame_size();
        in.int32();
        EXPECT_EQ(in.int32(), 0x50001);
        in.int32();
        in.string(64);
        in.int32();
        in.int32();
        in.string(64);
        in.int32();
        in.string(256);
        EXPECT_TRUE(in.string(4096) == content);
        in.int32();
        in.int32();
        return first;
    };
    const auto start = w.now.load();
    w.now = start + std::chrono::milliseconds(999);
    EXPECT_GT(first_frame_of_poll(), 3000u);
    w.now = start + std::chrono::milliseconds(1000);
    EXPECT_EQ(first_frame_of_poll(), 1024u);
}

TEST(Lists, WorkServerListsItsDivisions) {
    auto p = work();
    RawClient cl(*p);
    ASSERT_TRUE(cl.handshake());
    // The list is requested straight after the handshake, without a login.
    cl.send(qzserver::Reply().int32(1).int16(6));
    auto& in = cl.in();
    std::vector<std::pair<std::string, std::string>> got;
    // A byte of 1 announces a further entry; another value ends the list.
    while (in.byte() == 1) {
        std::string code = in.string(64);
        // The code is read in a statement of its own because C++ does not fix the order in which
        // arguments are evaluated. Two reads inside the call could swap code and name.
        got.emplace_back(code, platform::utf8(in.string(256)));
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"110000", "北京市"},
                                                                     {"110101", "北京市东城区"}}));
}

TEST(ForeignFile, GrantedWithTheStoredDigestOnly) {
    auto p = work();
    {
        auto db = qztest::open_store(*p);
        db->execute(
            "insert into SYS_UPFILE (id, filename, filesize, md5sum) values (7, 'a.txt', 3, ?1)",
            {qzserver::md5_hex("abc")});
    }
    // Only file 7 exists. The refusals are a digest of other content, an empty token, and the
    // right digest under an id without a row.
    struct Case {
        int32_t id;
        std::string token;
        bool granted;
    } cases[] = {{7, qzserver::md5_hex("abc"), true},
                 {7, qzserver::md5_hex("abd"), false},
                 {7, "", false},
                 {8, qzserver::md5_hex("abc"), false}};
    for (const auto& c : cases) {
        RawClient cl(*p);
        ASSERT_TRUE(cl.handshake());
        cl.send(qzserver::Reply().int32(1).int16(5).int32(c.id).string(c.token));
        EXPECT_EQ(cl.in().int32() == 2, c.granted) << c.id << " " << c.token;
        if (c.granted) {
            // The grant is for the file alone: no polling for anyone.
            cl.poll("110000", 1001);
            EXPECT_TRUE(cl.closed_by_server());
        }
    }
}

// Connections are served at once: the id a registration answers must be its own row's,
// whatever the other connections insert meanwhile.
// The registration (0x50014) of stored file 7, "a.txt" holding "abc", by a user.
qzserver::Reply registration(const std::string& division, int32_t user_id) {
    return qzserver::Reply()
        .int32(0x50014)
        .string(division)
        .int32(user_id)
        .int32(7)
        .string("a.txt")
        .string(qzserver::md5_hex("abc"))
        .int32(3)
        .string("")
        .int32(0)
        .int32(0)
        .int32(0)
        .int32(0);
}

// An offer and the notice that tells its recipient of it are stored together: when the
// notice cannot be stored, neither is the offer, and the sender is told it was not taken.
TEST(SentFiles, AnOfferIsStoredWithItsNoticeOrNotAtAll) {
    auto p = work();
    auto db = qztest::open_store(*p);
    db->execute(
        "insert into SYS_UPFILE (id, filename, filesize, md5sum) values (7, 'a.txt', 3, ?1)",
        {qzserver::md5_hex("abc")});
    auto sender = log_in(*p, "zhangsan");
    ASSERT_EQ(sender.reply.status, 2);
    auto& cl = *sender.client;
    const auto& from = p->account("zhangsan");
    const auto& to = p->account("lisi");
    auto offer = [&]() {
        cl.send(registration(from.division, sender.reply.user_id));
        EXPECT_EQ(cl.in().int32(), 0);
        int32_t sent_id = cl.in().int32();
        qzserver::Reply r;
        r.int32(0x50015).int32(1).string(to.division).int32(1002).string("lisi");
        r.int32(1).string(from.division).int32(sender.reply.user_id).string("zhangsan");
        r.int32(7).int32(1).string("a.txt").string(qzserver::md5_hex("abc")).int32(3);
        r.string("").int32(0).int32(sent_id).int32(0).int32(0).int32(0);
        cl.send(r);
        int32_t result = cl.in().int32();
        cl.in().int32();  // the offer's id
        return result;
    };
    auto offers = [&] {
        return qzserver::int_of(db->query("select count(*) from t_recv_files")[0][0]);
    };
    const int32_t taken = offer();
    EXPECT_EQ(offers(), 1);
    db->execute("alter table qz_notice rename to qz_notice_gone");
    EXPECT_NE(offer(), taken);
    EXPECT_EQ(offers(), 1);
    db->execute("alter table qz_notice_gone rename to qz_notice");
    EXPECT_EQ(offer(), taken);
    EXPECT_EQ(offers(), 2);
}

TEST(SentFiles, ConcurrentRegistrationsEachGetTheirOwnRecord) {
    auto p = work();
    {
        auto db = qztest::open_store(*p);
        db->execute(
            "insert into SYS_UPFILE (id, filename, filesize, md5sum) values (7, 'a.txt', 3, ?1)",
            {qzserver::md5_hex("abc")});
    }
    const char* users[] = {"zhangsan", "sunqi", "lisi"};
    std::vector<LoggedIn> sessions;
    for (const char* u : users) {
        sessions.push_back(log_in(*p, u));
        ASSERT_EQ(sessions.back().reply.status, 2) << u;
    }
    constexpr int per_user = 80;
    std::vector<std::vector<int32_t>> ids(sessions.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < sessions.size(); ++i) {
        threads.emplace_back([&, i] {
            auto& cl = *sessions[i].client;
            const auto& div = p->account(users[i]).division;
            for (int k = 0; k < per_user; ++k) {
                cl.send(registration(div, sessions[i].reply.user_id));
                if (cl.in().int32() != 0) return;
                ids[i].push_back(cl.in().int32());
            }
        });
    }
    for (auto& t : threads) t.join();
    auto db = qztest::open_store(*p);
    for (size_t i = 0; i < sessions.size(); ++i) {
        ASSERT_EQ(ids[i].size(), size_t{per_user}) << users[i];
        for (int32_t id : ids[i]) {
            auto rows = db->query("select user_id from qz_sent_file where id = ?1", {int64_t{id}});
            ASSERT_EQ(rows.size(), 1u);
            ASSERT_EQ(qzserver::int_of(rows[0][0]), sessions[i].reply.user_id)
                << users[i] << " was told record " << id;
        }
    }
}

}  // namespace
