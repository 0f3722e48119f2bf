// The client core against real servers: a directory and two demo work servers on loopback.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "client_env.h"
#include "peers.h"
#include "platform/text.h"
#include "thrown_code.h"
#include "wsclient/connection.h"
#include "wsclient/crypto.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"
#include "wsclient/server_list.h"
#include "wsclient/session.h"

using namespace wsclient;

namespace {

using testsupport::code_of;

// Every test gets its own network, because gtest builds a new fixture object per test and SetUp
// starts the servers each time. Logins and stored file records of one test therefore don't reach
// the next.
class WsclientSessionIntegration : public testsupport::ClientEnv {
  protected:
    void SetUp() override {
        ClientEnv::SetUp();
        // RefusedLogins depends on this option: it expects err_already_logged_in when a live user
        // logs in again.
        net = qztest::start_network({"--second-login", "refuse"});
    }

    // The index counts matches in list order, so account(1, 1) is the second account in work1's
    // list whose server_id is 1. Any server_id other than 1 searches work2, and at() throws when
    // there are too few matches.
    const qztest::DemoAccount& account(int server_id, int user_type_index = 0) {
        std::vector<const qztest::DemoAccount*> found;
        for (const auto& a : (server_id == 1 ? net.work1 : net.work2)->accounts())
            if (a.server_id == server_id) found.push_back(&a);
        return *found.at(static_cast<size_t>(user_type_index));
    }
    // Logs a in on conn; sibling-system users need their check box.
    void log_in(WorkConnection& conn, const qztest::DemoAccount& a, bool sibling = false) {
        // Written on every call, "0" included, so that an earlier sibling login in the same test
        // doesn't change this one.
        config().set("Config@checkvrntlocal", sibling ? "1" : "0");
        conn.open_session(a.division, platform::gbk(a.user_code), wsclient::md5_hex(a.password));
    }
    // For tests that go on to the shared services, such as open_server_for_file or
    // attached_connection, which take no session argument and work from this one. Tests that need
    // just a connection build a WorkConnection themselves.
    WorkConnection& log_in_session(const qztest::DemoAccount& a) {
        WorkConnection& s = new_session_connection(net.work1->host(), net.work1->port());
        log_in(s, a);
        return s;
    }

    qztest::Network net;
};

TEST_F(WsclientSessionIntegration, LoginStoresEverySessionValue) {
    // The demo accounts cover every kind of user; the sibling system's needs its check box.
    int logged_in = 0;
    for (const auto& a : net.work1->accounts()) {
        SCOPED_TRACE(a.user_code);
        for (const char* key :
             {"workserver_id", "user_id", "user_name", "user_type", "workserver_name", "set_year"})
            config().set(key, "<none>");
        WorkConnection conn(net.work1->host(), net.work1->port());
        int code = code_of([&] { log_in(conn, a); });
        // The first attempt runs with the check box off. Only err_bad_login leads to a second
        // attempt, on the same connection object, so any other code still fails the test.
        if (code == err_bad_login) code = code_of([&] { log_in(conn, a, true); });
        ASSERT_EQ(code, 0);
        ++logged_in;
        EXPECT_EQ(value("workserver_id"), std::to_string(a.server_id));
        EXPECT_GT(config().get_int("user_id", -1), 0);
        EXPECT_EQ(value("user_name"), platform::gbk(a.user_name));
        EXPECT_NE(value("user_type"), "<none>");
        EXPECT_NE(value("workserver_name"), "<none>");
        EXPECT_EQ(value("set_year").size(), 4u);
    }
    // Without this count, a short or empty account list would let the loop pass having proved
    // little.
    EXPECT_GE(logged_in, 4);
}

TEST_F(WsclientSessionIntegration, RefusedLogins) {
    const auto& a = account(1);
    WorkConnection first(net.work1->host(), net.work1->port());
    // Stays logged in to the end of the test. The last case has correct credentials, so this live
    // login is the one thing that can get it refused.
    log_in(first, a);
    struct Case {
        const char* name;
        std::string division, user, password;
        int code;
    } cases[] = {
        {"wrong password", a.division, a.user_code, wsclient::md5_hex(a.password + "x"),
         err_bad_login},
        {"password in the clear", a.division, a.user_code, a.password, err_bad_login},
        {"unknown user", a.division, "nobody", wsclient::md5_hex(a.password), err_bad_login},
        {"second login of a live user", a.division, a.user_code, wsclient::md5_hex(a.password),
         err_already_logged_in},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        WorkConnection conn(net.work1->host(), net.work1->port());
        EXPECT_EQ(
            code_of([&] { conn.open_session(k.division, platform::gbk(k.user), k.password); }),
            k.code);
        // A refused login must leave the object closed, with no socket handle, and not half open
        // after the handshake.
        EXPECT_FALSE(conn.connected());
        EXPECT_EQ(conn.socket_handle(), -1);
    }
}

// Attaching opens a further connection on the strength of a logged-in one. The test shows both
// sides: a real session is accepted, a bare handshake is not.
TEST_F(WsclientSessionIntegration, AttachNeedsTheSessionsHalves) {
    WorkConnection& session = log_in_session(account(1));
    WorkConnection attached(session.ip(), session.port());
    attached.attach(session);
    EXPECT_TRUE(attached.connected());

    // Halves from a handshake that never logged in belong to no session.
    WorkConnection stranger(session.ip(), session.port());
    stranger.open_unlogged();
    WorkConnection refused(session.ip(), session.port());
    // The refusal shows up as a broken connection, not as a login error code.
    EXPECT_EQ(code_of([&] { refused.attach(stranger); }), err_connection_broken);
    EXPECT_FALSE(refused.connected());
}

// Windows' and modules' workers attach, or read the session's address, while the session is
// ended and made again (a logout, a new login): each gets its answer or is told the session is
// gone, but none reads a freed session.
TEST_F(WsclientSessionIntegration, WorkersAttachWhileTheSessionIsReplaced) {
    std::atomic<bool> done{false};
    std::atomic<int> tries{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&, i] {
            while (!done) {
                ++tries;
                try {
                    if (i % 2)
                        attached_connection();
                    else
                        EXPECT_EQ(session_address().first, net.work1->host());
                } catch (const QZException&) {
                }
            }
        });
    while (tries < 400) {
        new_session_connection(net.work1->host(), net.work1->port());
        end_session_connection();
    }
    done = true;
    for (auto& w : workers) w.join();
    log_in_session(account(1));
    EXPECT_TRUE(attached_connection()->connected());
}

// Stores a file record on a work server, as an upload would have.
void store_file(const qztest::Peer& server, int id, const std::string& md5_text) {
    sqlite3* db = nullptr;
    // ASSERT leaves only this helper, not the calling test, which would then run on without the
    // record.
    ASSERT_EQ(sqlite3_open((server.data() / "work.db").c_str(), &db), SQLITE_OK);
    // The work server is running on the same database, so the insert waits up to five seconds for
    // a lock instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    std::string sql = "insert into SYS_UPFILE (id, filename, filesize, md5sum) values (" +
                      std::to_string(id) + ", 'a.txt', 3, '" + md5_text + "')";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST_F(WsclientSessionIntegration, ForeignFileIsOpenedWithItsTokenOnly) {
    // The token is the MD5 text stored with the file: "abc" has three bytes, which agrees with the
    // filesize of 3 that store_file writes.
    const std::string token = wsclient::md5_hex("abc");
    store_file(*net.work2, 7, token);
    // The session is on server 1 and the file on server 2, which is what makes the access foreign.
    log_in_session(account(1));
    struct Case {
        const char* name;
        int32_t file_id;
        std::string token;
        bool granted;
    } cases[] = {
        {"right token", 7, token, true},
        {"wrong token", 7, wsclient::md5_hex("abd"), false},
        {"empty token", 7, "", false},
        {"no such file", 8, token, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        WorkConnection direct(net.work2->host(), net.work2->port());
        // The same case is tried twice: here directly, where a refusal is a thrown code, and below
        // through the service, where it becomes a null pointer and a message box.
        EXPECT_EQ(code_of([&] { direct.open_foreign_file(k.file_id, k.token); }),
                  k.granted ? 0 : err_file_expired_info);

        // Boxes pile up over the cases, so the count is taken just before the call and must grow
        // by exactly one.
        size_t boxes = prompts.boxes().size();
        WorkConnection* c = open_server_for_file(2, k.file_id, k.token);
        EXPECT_EQ(c != nullptr, k.granted);
        if (!k.granted) {
            // An ASSERT, because back() on an empty list would be undefined.
            ASSERT_EQ(prompts.boxes().size(), boxes + 1);
            EXPECT_EQ(prompts.boxes().back().text, error_text(err_file_expired_info));
        }
        // Also reached in the refused cases, with c null.
        free_connection(c);
    }
}

TEST_F(WsclientSessionIntegration, OwnServersFileIsReachedByAttachNotByToken) {
    // Server 1 is the session's own server, so asking for its file takes the attach path and the
    // bad token goes unnoticed.
    log_in_session(account(1));
    // No such file and no valid token: a foreign access would be refused, the attach is not.
    WorkConnection* c = open_server_for_file(1, 12345, "not a token");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->connected());
    free_connection(c);
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(WsclientSessionIntegration, LookupAndForeignAccessThroughTheDirectory) {
    const auto& a = account(1);
    log_in_session(a);
    std::string ip;
    uint16_t port = 0;
    int32_t value = 0;
    ASSERT_TRUE(lookup_server(nullptr, 2, ip, port, value));
    EXPECT_EQ(ip, net.work2->host());
    EXPECT_EQ(port, net.work2->port());

    // The other server confirms the user with the user's own server.
    int32_t user_id = config().get_int("user_id", -1);
    WorkConnection* granted = open_server(2, a.division, user_id);
    ASSERT_NE(granted, nullptr);
    EXPECT_TRUE(granted->connected());
    free_connection(granted);
    // The next id up isn't the logged-in user's, so the confirmation fails and the result is null.
    EXPECT_EQ(open_server(2, a.division, user_id + 1), nullptr);
    EXPECT_TRUE(prompts.boxes().empty());  // this service shows nothing of its own
}

TEST_F(WsclientSessionIntegration, ChatFromOneUserArrivesInTheOthersNextPoll) {
    const auto& a = account(1, 0);
    const auto& b = account(1, 1);
    WorkConnection receiver(net.work1->host(), net.work1->port());
    log_in(receiver, b);
    // Each login overwrites "user_id", so b's id has to be read before a logs in.
    const int32_t b_id = config().get_int("user_id", -1);
    log_in_session(a);
    const int32_t a_id = config().get_int("user_id", -1);

    FrameStream polls(receiver.socket_of(), 4096);
    // The server's clock must fall between the two local readings, with one second of slack on
    // either side for rounding.
    auto before = static_cast<int32_t>(std::time(nullptr));
    PollReply empty = poll(polls, b.division, b_id);
    auto after = static_cast<int32_t>(std::time(nullptr));
    EXPECT_EQ(empty.count, 0);
    EXPECT_GE(empty.server_time, before - 1);
    EXPECT_LE(empty.server_time, after + 1);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(empty.notice));

    ChatMessage sent;
    sent.to_server_id = 1;
    sent.to_division = b.division;
    sent.to_user_id = b_id;
    sent.from_server_id = 1;
    sent.from_division = a.division;
    sent.from_user_id = a_id;
    sent.from_user_name = platform::gbk(a.user_name);
    // The explicit length 2 keeps the leading NUL, where a plain C string would end at it.
    // Together with the GBK text this shows that the content travels as raw bytes.
    sent.content = std::string("\0\1", 2) + platform::gbk("你好");
    sent.extra = 3;
    {
        std::unique_ptr<WorkConnection> c = attached_connection();
        // Declared after the connection, so the lock is released before the connection is
        // destroyed.
        RequestLock lock(*c);
        FrameStream s(c->socket_of(), 4096);
        ASSERT_EQ(send_chat_message(s, sent), 1);
    }
    // The test never sets the time: send_chat_message fills it in, and the whole-message
    // comparison below needs it.
    EXPECT_NE(sent.time, 0);

    PollReply r = poll(polls, b.division, b_id);
    EXPECT_EQ(r.count, 1);
    ASSERT_TRUE(std::holds_alternative<ChatMessage>(r.notice));
    EXPECT_EQ(std::get<ChatMessage>(r.notice), sent);
    // A message is delivered once, so the next poll is empty again.
    EXPECT_EQ(poll(polls, b.division, b_id).count, 0);
}

TEST_F(WsclientSessionIntegration, DirectoryListsBothWorkServersAndEachItsDivisions) {
    auto servers = fetch_directory(net.sync->host(), net.sync->port());
    // An ASSERT, since the last line indexes both entries.
    ASSERT_EQ(servers.size(), 2u);
    for (const auto& e : servers) {
        SCOPED_TRACE(e.server_id);
        ASSERT_TRUE(e.server_id == 1 || e.server_id == 2);
        const auto& peer = e.server_id == 1 ? *net.work1 : *net.work2;
        EXPECT_EQ(e.ip, peer.host());
        EXPECT_EQ(e.port, peer.port());
        EXPECT_FALSE(e.name.empty());

        auto divisions = fetch_divisions(e.ip, e.port);
        for (const auto& a : peer.accounts()) {
            bool listed = false;
            for (const auto& d : divisions) listed |= d.code == a.division && !d.name.empty();
            EXPECT_TRUE(listed) << a.division;
        }
    }
    // With two entries whose ids can only be 1 or 2, differing ids mean that both servers are
    // listed, in whichever order.
    EXPECT_NE(servers[0].server_id, servers[1].server_id);
}

}  // namespace
