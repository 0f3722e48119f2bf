#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "group/operations.h"
#include "group/pool.h"
#include "group/requests.h"
#include "platform/stop_scope.h"
#include "scripted_group.h"
#include "test_clock.h"

using namespace grouptest;

namespace {

Answer ok_answer() {
    return map_answer(result_map("0"));
}

}  // namespace

class GroupPool : public ::testing::Test, public ClientFixture {};

TEST_F(GroupPool, SixRequestsOpenFiveConnectionsAndTheSixthWaits) {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool go = false;
    ScriptedGroupServer server([&](const Request&) {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
        return ok_answer();
    });
    prepare_client(server.port());

    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i) callers.emplace_back([&] { ok += group::quitGroup(1) == 0; });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 5; }));
    }
    EXPECT_EQ(group::pool().busy_count(), 5u);
    EXPECT_EQ(server.connections(), 5);
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), 6);
    EXPECT_EQ(arrived, 6);
    EXPECT_EQ(server.connections(), 5);  // the sixth went over a released one
    EXPECT_EQ(group::pool().idle_count(), 5u);
}

TEST_F(GroupPool, IdleConnectionIsClosedWithinASecondAfterFiveSeconds) {
    ScriptedGroupServer server([](const Request&) { return ok_answer(); });
    prepare_client(server.port());
    ManualClock clock;
    {
        group::ConnectionPool pool(clock);
        group::map_request(group::code::quit_group, {{"group_id", "1"}}, pool);
        ASSERT_EQ(pool.idle_count(), 1u);
        // Released at t; still open through t + 5 s, closed by t + 6 s.
        int elapsed_ms = 0;
        while (pool.idle_count() == 1u && elapsed_ms < 10000) {
            long before = clock.sleeps();
            ASSERT_TRUE(clock.wait_sleeps_above(before - 1));
            clock.advance(100);
            elapsed_ms += 100;
            ASSERT_TRUE(clock.wait_sleeps_above(before));
        }
        EXPECT_GT(elapsed_ms, 5000);
        EXPECT_LE(elapsed_ms, 7000);
        EXPECT_TRUE(server.wait_for([&] { return server.closed() == 1; }));
        clock.release_all();
    }
}

TEST(GroupPoolClock, SystemClockSeesDataAndTimesOut) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto& clock = platform::system_clock();
    EXPECT_FALSE(clock.wait_readable(fds[0], 10));
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_TRUE(clock.wait_readable(fds[0], 1000));
    ::close(fds[0]);
    ::close(fds[1]);
}

// Two connections coming back one right after the other must end two waits: the second
// signal can land before the first waiter has taken the first. When the connections come back
// broken and no new one can be opened, both waiters must fail instead of one waiting forever.
TEST_F(GroupPool, TwoReleasesInARowEndTwoWaits) {
    prepare_client(1);  // the keys only: the connector opens nothing
    for (bool broken : {false, true}) {
        std::atomic<bool> refuse{false};
        group::ConnectionPool pool(platform::system_clock(), [&] {
            if (refuse) throw qzrt::timeout_error("refused");
            return -1;
        });
        for (int round = 0; round < 30; ++round) {
            refuse = false;
            std::vector<group::PooledConnection*> lent;
            for (int i = 0; i < group::ConnectionPool::max_connections; ++i)
                lent.push_back(pool.acquire());
            refuse = broken;
            std::mutex m;
            std::condition_variable cv;
            std::vector<group::PooledConnection*> got;
            int failed = 0;
            std::vector<std::thread> waiters;
            for (int i = 0; i < 2; ++i)
                waiters.emplace_back([&] {
                    group::PooledConnection* c = nullptr;
                    try {
                        c = pool.acquire();
                    } catch (const qzrt::timeout_error&) {
                    }
                    std::lock_guard lock(m);
                    c ? got.push_back(c) : void(++failed);
                    cv.notify_all();
                });
            // Both are inside their wait (counted under the pool's lock just before it).
            while (pool.waiting_count() < 2) std::this_thread::yield();
            pool.release(lent[0], broken);
            pool.release(lent[1], broken);
            bool both;
            {
                std::unique_lock lock(m);
                both = cv.wait_for(lock, std::chrono::seconds(2),
                                   [&] { return got.size() + failed == 2; });
            }
            // Let a stuck waiter go so that the test ends either way.
            if (!both) pool.release(lent[2], broken);
            for (auto& t : waiters) t.join();
            for (auto* c : got) pool.release(c);
            for (std::size_t i = both ? 2 : 3; i < lent.size(); ++i) pool.release(lent[i]);
            ASSERT_TRUE(both) << "broken " << broken << ", round " << round;
            EXPECT_EQ(failed, broken ? 2 : 0);
            ASSERT_EQ(pool.busy_count(), 0u);
        }
    }
}

// The window a request works for goes: its scope stops, the reply being waited for ends at
// once, and the connection it was on is not lent again.
TEST_F(GroupPool, AStoppedScopeEndsItsRequestAtOnceAndItsConnectionIsClosed) {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool go = false;
    ScriptedGroupServer server([&](const Request&) {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(15), [&] { return go; });
        return ok_answer();
    });
    prepare_client(server.port());

    auto scope = std::make_shared<platform::StopScope>();
    int result = 0;
    std::thread worker([&] {
        platform::StopScope::Enter in(scope);
        result = group::quitGroup(1);
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 1; }));
    }
    const auto start = std::chrono::steady_clock::now();
    scope->stop();
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_NE(result, 0);
    EXPECT_EQ(group::pool().idle_count(), 0u) << "a shut connection is never lent again";

    // Requests of other scopes go on, over a new connection.
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    EXPECT_EQ(group::quitGroup(1), 0);
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(group::pool().idle_count(), 1u);
}
