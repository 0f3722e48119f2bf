// The polling thread against a real work server. Notices the server has no request for (a
// new file, a forced logout) are queued in its database the way its own delivery queues them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "../wsclient/scripted_peer.h"
#include "peers.h"
#include "shell/notice/notice_text.h"
#include "shell/poller.h"
#include "shell_env.h"
#include "wsclient/connection.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"

using namespace shelltest;
using platform::gbk;

namespace {

// A test starts the server, logs in, puts notices in place and then starts the poller, which runs
// on its own thread. Its results arrive as messages in two waiting windows. The poller sleeps on a
// virtual clock, so intervals pass without real waiting and the number of sleeps tells whether it
// paused between two messages.
class Polling : public ShellEnv {
  protected:
    void start_server(std::vector<std::string> run_args = {}) {
        qztest::PeerOptions o;
        o.run_args = std::move(run_args);
        peer = qztest::Peer::start(o);
    }

    // Logs account in on the session connection; returns its user id.
    int32_t log_in(const std::string& code) {
        const auto& a = peer->account(code);
        // Sets up a new session connection for the login. start_polling takes the connection
        // current at that time, so the login has to come first.
        auto& session = wsclient::new_session_connection(peer->host(), peer->port());
        session.open_session(gbk(a.division), gbk(a.user_code), stored_form(a.password));
        // The tests read the division back from this setting after the login.
        config().set("ServerInfo@div", gbk(a.division));
        return config().get_int("user_id", -1);
    }

    // Sends text from one demo user to another through the server's chat request.
    void chat(const std::string& from, const std::string& to_division, int32_t to_user,
              const std::string& text) {
        const auto& a = peer->account(from);
        // The sender has a connection of its own, which closes on return, so the session to be
        // polled is left alone.
        wsclient::WorkConnection c(peer->host(), peer->port());
        c.open_session(gbk(a.division), gbk(a.user_code), stored_form(a.password));
        wsclient::FrameStream s(c.socket_of(), 4096);
        wsclient::ChatMessage m;
        m.to_server_id = 1;
        m.to_division = to_division;
        m.to_user_id = to_user;
        m.content = text;
        // In a helper ASSERT only leaves the helper. The failure is recorded, but the calling test
        // goes on.
        ASSERT_EQ(wsclient::send_chat_message(s, m), 1);
    }

    // The body is bound as a parameter because message bodies contain zero bytes, which could not
    // stand in the SQL text.
    void queue_notice(const std::string& division, int32_t user_id, const std::string& body) {
        run_sql(peer->data() / "work.db",
                "insert into qz_notice (div, user_id, body, created) values ('" + division + "', " +
                    std::to_string(user_id) + ", ?1, 0)",
                body);
    }

    int state_of(int id) {
        sqlite3* db = nullptr;
        sqlite3_open((peer->data() / "work.db").c_str(), &db);
        // The running server uses the same database, so a lock it holds is waited out for up to
        // five seconds.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(
            db, ("select state from t_recv_files where id = " + std::to_string(id)).c_str(), -1,
            &st, nullptr);
        // -1 means there is no such row, as distinct from the states 0 and 1 that the tests
        // expect.
        int state = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close(db);
        return state;
    }

    // division must already be set from the login. send_msg_id links the notice to its row in
    // t_recv_files; a number without a row stands for an offer that does not exist.
    wsclient::NewFileNotice new_file(int32_t to_user, int32_t send_msg_id) {
        wsclient::NewFileNotice n;
        n.to_server_id = 1;
        n.to_division = division;
        n.to_user_id = to_user;
        n.from_server_id = 1;
        n.from_division = division;
        n.from_user_id = 1002;
        n.from_user_name = gbk("李四");
        n.file_name = gbk("预算报表.xls");
        n.file_size = 1536;
        n.remark = gbk("请查收");
        n.time = 1700000000;
        n.send_msg_id = send_msg_id;
        return n;
    }
    static std::string body_of(const wsclient::IMsgBase& m) {
        // max_size is only an upper bound. encode returns the length it really used, and the body
        // is cut to that so no trailing zeros are sent.
        std::string b(static_cast<size_t>(m.max_size()), '\0');
        int n = m.encode(reinterpret_cast<uint8_t*>(b.data()), static_cast<int>(b.size()));
        b.resize(static_cast<size_t>(n));
        return b;
    }
    // A notice that consists of its four-byte message number and carries no values.
    static std::string code_only(int32_t code) {
        uint8_t b[4];
        wsclient::put_int32(b, code);
        return std::string(reinterpret_cast<char*>(b), 4);
    }

    void start_polling(std::function<void()> stop_background = {}) {
        // Notes with each message how many sleeps came before it. Messages with the stamp 0 were
        // all delivered before the poller first waited.
        main_window.stamp = [this] { return clock.sleeps_.load(); };
        poller = std::make_unique<shell::Poller>(
            *wsclient::session_connection(),
            shell::PollWindows{&main_window, &notice_window, {}, std::move(stop_background)},
            clock);
        poller->start();
    }

    void TearDown() override {
        // The poller's thread uses the connection, the clock and the windows, so it ends before
        // anything else is torn down.
        poller.reset();
        ShellEnv::TearDown();
    }

    std::unique_ptr<qztest::Peer> peer;
    std::string division;
    VirtualClock clock;
    WaitingTarget main_window, notice_window;
    // Declared last, so it is destroyed first and never outlives the clock and windows it refers
    // to.
    std::unique_ptr<shell::Poller> poller;
};

TEST_F(Polling, PendingNoticesAreDrainedBackToBackThenOnePollPerInterval) {
    start_server();
    int32_t me = log_in("zhangsan");
    division = config().get("ServerInfo@div", "");
    // The length 2 is given because the literal starts with a zero byte, at which a plain
    // conversion to a string would stop.
    for (int i = 0; i < 3; ++i)
        chat("lisi", division, me, std::string("\x00\x01", 2) + std::to_string(i));
    // A fresh session for the receiver; the three messages are already waiting when the first poll
    // is sent.
    log_in("zhangsan");
    start_polling();
    ASSERT_TRUE(main_window.wait_for(platform::msg_chat_message, 3));
    // No wait between the three: each reply that carried something is followed at once.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(main_window.stamp_of(i), 0) << i;
    auto* first = main_window.payload<wsclient::ChatMessage>(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->from_user_name, gbk("李四"));
    EXPECT_EQ(first->to_user_id, me);
    // The clock value comes from the replies to the polls, so it is set once polling has worked.
    EXPECT_GT(shell::server_time(), 0);
}

TEST_F(Polling, AnIdleSessionIsPolledOnceEveryIntervalOnTheVirtualClock) {
    // The server notes the clock's second at each poll it receives; the poller waits for the
    // answer, so no time passes between the two.
    struct Case {
        const char* getmsgtime;
        const char* maxtransbyte;
        int64_t seconds;
    } cases[] = {
        {"1", "4096", 1},
        {"2", "4096", 2},
        {"5", "4096", 5},
        // From the server: values no interval or buffer can have fall back to the defaults.
        {"0", "0", 2},
        {"-3", "x", 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.getmsgtime);
        // Declared before the scripted server, whose thread uses the lock, the condition and the
        // list until it is joined.
        std::mutex m;
        std::condition_variable seen;
        std::vector<int64_t> polled_at;
        peer::ScriptedPeer server({[&](peer::Conn& c) {
            // The first frame after the handshake is the login, and the reply below is what
            // open_session needs to succeed.
            if (!c.handshake() || !c.frame()) return;
            c.send(peer::Body{}
                       .i32(wsclient::session_ok)
                       .i32(1)
                       .i32(42)
                       .str("zs")
                       .i32(2)
                       .str("ws")
                       .str("2024"));
            while (auto f = c.frame()) {
                // Only polls are expected from here on. Another request ends the script, and the
                // wait for five polls then fails.
                if (f->size() < 4 || peer::int_at(*f, 0) != wsclient::msg::poll) return;
                {
                    std::lock_guard g(m);
                    polled_at.push_back(clock.now_seconds());
                }
                seen.notify_all();
                // No notice, only the server's time. An empty reply makes the poller wait a full
                // interval before it asks again.
                c.send(peer::Body{}.i32(0).i32(1700000000));
            }
        }});
        auto& session = wsclient::new_session_connection("127.0.0.1", server.port());
        session.open_session("1", "zs", "p");
        // Set after the login and before the poller starts, so these values are the ones in force
        // while it runs.
        config().set("getmsgtime", k.getmsgtime);
        config().set("maxtransbyte", k.maxtransbyte);
        start_polling();
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(seen.wait_for(lock, std::chrono::seconds(30),
                                      [&] { return polled_at.size() >= 5; }));
        }
        // The poller stops first, then the connection closes. Only that ends the server's frame
        // loop, so join comes last.
        poller.reset();
        wsclient::end_session_connection();
        server.join();
        // Five polls give four gaps, and each has to be exact: with "5" the seconds might be 100,
        // 105, 110, 115 and 120. For "0" and "-3" the gap is the default of 2.
        for (size_t i = 1; i < 5; ++i) EXPECT_EQ(polled_at[i] - polled_at[i - 1], k.seconds) << i;
        EXPECT_TRUE(main_window.numbers().empty());
        EXPECT_TRUE(prompts.boxes().empty());
    }
}

TEST_F(Polling, NewFileNoticeLooksUpItsOfferAndFollowsTheTooltipSetting) {
    start_server();
    int32_t me = log_in("zhangsan");
    division = config().get("ServerInfo@div", "");
    // Two offers, told apart by their send_msg_id: 500 belongs to row 41 and 501 to row 42.
    run_sql(peer->data() / "work.db",
            "insert into t_recv_files (id, to_div, to_user_id, from_server_id, from_div, "
            "from_user_id, send_msg_id, file_name, file_size, del_flag) values (41, '" +
                division + "', " + std::to_string(me) + ", 1, '" + division +
                "', 1002, 500, 'a', 1536, 0), (42, '" + division + "', " + std::to_string(me) +
                ", 1, '" + division + "', 1002, 501, 'b', 1, 0)");
    // The recipient's remark for the sender replaces the sender's name.
    run_sql(peer->data() / "work.db",
            "insert into t_friend (user_id, div_id, friend_group_id, friend_server_id, "
            "friend_div_id, friend_user_id, friend_user_name, friend_remark) values (" +
                std::to_string(me) + ", '" + division + "', 0, 1, '" + division +
                "', 1002, 'x', ?1)",
            gbk("老李"));
    queue_notice(division, me, body_of(new_file(me, 999)));  // no such offer
    // Queued behind the notice without an offer, so once this one has arrived the other has been
    // dealt with.
    queue_notice(division, me, body_of(new_file(me, 500)));
    start_polling();
    ASSERT_TRUE(notice_window.wait_for(platform::msg_notice_slide));

    // The notice without an offer row left nothing: one refresh, one notice.
    EXPECT_EQ(main_window.numbers(), std::vector<int>{platform::msg_files_changed});
    EXPECT_EQ(*main_window.payload<int>(0), 2);
    // The text comes first and the slide last. Having waited for the slide, the test can compare
    // the complete list.
    ASSERT_EQ(notice_window.numbers(),
              (std::vector<int>{platform::msg_notice_text, platform::msg_notice_slide}));
    EXPECT_EQ(notice_window.lparam(0), shell::notice_new_file);
    // The message itself names 李四; the text must show 老李, the recipient's remark from t_friend.
    shell::NewFileFacts facts{gbk("老李"), gbk("预算报表.xls"), 1536, 1700000000, gbk("请查收")};
    EXPECT_EQ(*notice_window.payload<std::string>(0), shell::new_file_notice_text(facts));
    // The offer is marked notified on the server.
    EXPECT_EQ(state_of(41), 1);
    // Only the offer the notice belongs to is marked; the other one for the same user is
    // untouched.
    EXPECT_EQ(state_of(42), 0);
    EXPECT_TRUE(prompts.boxes().empty());

    // With the notice window switched off the file view is still refreshed.
    config().set("Config@tooltip", "0");
    queue_notice(division, me, body_of(new_file(me, 501)));
    ASSERT_TRUE(main_window.wait_for(platform::msg_files_changed, 2));
    // The chat message serves as a marker. When it arrives, the file notice before it is finished,
    // so the unchanged count of 2 means that no notice window message was sent and not that it is
    // late.
    chat("lisi", division, me, std::string("\x00\x01", 2) + "after");
    ASSERT_TRUE(main_window.wait_for(platform::msg_chat_message));
    EXPECT_EQ(notice_window.numbers().size(), 2u);
}

TEST_F(Polling, ForcedLogoutReachesTheWindowAndEndsPolling) {
    start_server();
    int32_t me = log_in("zhangsan");
    division = config().get("ServerInfo@div", "");
    // This notice is a bare message number; the poller has to act on it without further values.
    queue_notice(division, me, code_only(0x5001D));
    start_polling();
    ASSERT_TRUE(main_window.wait_for(platform::msg_forced_logout));
    poller->wait_finished();
    // The test never called stop, so the request came from the poller itself on handling the
    // notice.
    EXPECT_TRUE(poller->stop_requested());
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(Polling, LoginElsewhereReachesTheWindowWithTheOtherAddressAndEndsPolling) {
    // With this option the server lets a second login of the same user take the place of the first
    // session, which the older session then learns from its poll.
    start_server({"--second-login", "replace"});
    log_in("zhangsan");
    start_polling();
    // The session is polled; then the same user logs in again from elsewhere.
    while (shell::server_time() == 0 || clock.sleeps_.load() == 0) std::this_thread::yield();
    const auto& a = peer->account("zhangsan");
    // A separate connection, so the session connection used by the poller stays as it is and can
    // receive the news.
    wsclient::WorkConnection second(peer->host(), peer->port());
    second.open_session(gbk(a.division), gbk(a.user_code), stored_form(a.password));
    ASSERT_TRUE(main_window.wait_for(platform::msg_logged_in_elsewhere));
    poller->wait_finished();
    auto* where = main_window.payload<std::string>(0);
    ASSERT_TRUE(where);
    // The second login comes from this same machine, so the address reported is the local one.
    EXPECT_NE(where->find("127.0.0.1"), std::string::npos) << *where;
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(Polling, AStopFromInsideTheWaitingPumpLeavesTheOuterStopDone) {
    start_server();
    log_in("zhangsan");
    start_polling();
    while (clock.sleeps_.load() == 0) std::this_thread::yield();
    // A second quit delivered while the first waits for the thread.
    int pumped = 0;
    // stop calls the given function while it waits for the thread. The first call stops the poller
    // again from inside, and that inner stop may see the thread end. The outer one must then find
    // the work done and not fail over a thread already dealt with. The counter limits the nesting
    // to one level.
    EXPECT_NO_THROW(poller->stop([&] {
        if (pumped++ == 0) poller->stop();
    }));
    EXPECT_TRUE(poller->finished());
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(Polling, BothFilesChangedNoticesAsk2027WithModeTwo) {
    start_server();
    int32_t me = log_in("zhangsan");
    division = config().get("ServerInfo@div", "");
    // 0x50012 with one value, 0x60007 with a tagged pair, as the server's frames carry them.
    queue_notice(division, me, std::string("\x00\x05\x00\x12\x00\x00\x00\x07", 8));
    // The first four bytes are the number 0x60007, followed by the values 1 and 2. The length 12
    // keeps the zero bytes.
    queue_notice(division, me, std::string("\x00\x06\x00\x07\x00\x00\x00\x01\x00\x00\x00\x02", 12));
    start_polling();
    ASSERT_TRUE(main_window.wait_for(platform::msg_files_changed, 2));
    // The mode is 2 for both, whatever values the notices carried: 7 in the first, 1 and 2 in the
    // second.
    for (int i = 0; i < 2; ++i) {
        auto* mode = main_window.payload<int>(i);
        ASSERT_TRUE(mode);
        EXPECT_EQ(*mode, 2);
    }
}

TEST_F(Polling, BrokenSessionShowsConnectionErrorAndQuits) {
    start_server();
    log_in("zhangsan");
    // Atomic because the callback may run on the poller's thread while the test reads it here.
    std::atomic<int> background_stopped{0};
    start_polling([&] { ++background_stopped; });
    while (clock.sleeps_.load() == 0) std::this_thread::yield();
    // Stopped only after the first sleep, so a session that worked is what breaks.
    peer->stop();
    ASSERT_TRUE(main_window.wait_for(shell::msg_quit));
    poller->wait_finished();
    auto boxes = prompts.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    auto shown = wsclient::shown_form(wsclient::QZException(wsclient::err_connection_broken));
    // Two captions are accepted, that of a broken connection and error text 2, so the test does
    // not depend on which of them the break produces.
    EXPECT_TRUE(boxes[0].caption == shown.caption || boxes[0].caption == wsclient::error_text(2))
        << platform::utf8_lossy(boxes[0].caption) << " / " << platform::utf8_lossy(boxes[0].text);
    EXPECT_EQ(boxes[0].icon, platform::Icon::error);
    // The group listener and the other background threads end with the session.
    EXPECT_EQ(background_stopped.load(), 1);
}

}  // namespace

namespace {

TEST_F(Polling, KeepAliveKeepsTheSessionWithoutFetchingNotices) {
    start_server();
    int32_t me = log_in("zhangsan");
    division = config().get("ServerInfo@div", "");
    // A message that a normal poll would deliver at once. If it stays away, the keep-alive did not
    // fetch it.
    chat("lisi", division, me, std::string("\x00\x01", 2) + "waiting");
    log_in("zhangsan");
    // Built here and not by start_polling, because it runs in the other mode. It gets no notice
    // window and no background callback.
    poller = std::make_unique<shell::Poller>(
        *wsclient::session_connection(), shell::PollWindows{&main_window, nullptr, {}, {}}, clock);
    poller->start(shell::Poller::Kind::keep_alive);
    // Five seconds of virtual time, which moves on as the poller sleeps, so several keep-alives
    // can pass without a real wait.
    int64_t start = clock.now_seconds();
    while (clock.now_seconds() - start < 5) std::this_thread::yield();
    EXPECT_TRUE(main_window.numbers().empty());
    EXPECT_TRUE(prompts.boxes().empty());
    // A broken connection is noticed in this mode too, and ends in the same way with the quit
    // message and one box.
    peer->stop();
    ASSERT_TRUE(main_window.wait_for(shell::msg_quit));
    poller->wait_finished();
    EXPECT_EQ(prompts.boxes().size(), 1u);
}

}  // namespace
