// The window's link to a self-deleting group thread: what reaches the window, and that
// closing the link stops the thread and outlives it safely.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "group/pool.h"
#include "group/thread_link.h"
#include "group/threads.h"
#include "scripted_group.h"
#include "waiting_target.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"

using namespace grouptest;
using testsupport::WaitingTarget;

namespace {

// Serves directly as a Fetch that succeeds at once. The tests look for these values in the
// configuration afterwards.
transfer::GroupServerAddress address() {
    transfer::GroupServerAddress a;
    a.address = "127.0.0.1";
    a.port = 8800;
    a.udp_port = 8801;
    return a;
}

// Time that passes only by the thread's own sleeps, at once.
class SteppingClock : public platform::Clock {
  public:
    int64_t now_ms() override { return now_.load(); }
    // Adds the wait to the time and returns at once, so now_ms() is the sum of all waits so far
    // and retries cost no real time.
    void sleep_ms(int ms) override { now_ += ms; }
    // The comma expression moves the time on and then yields false, meaning that nothing became
    // readable.
    bool wait_readable(int, int ms) override { return now_ += ms, false; }

  private:
    std::atomic<int64_t> now_{0};
};

// Starts the address thread the way the application does: owned by itself, linked.
void start(const std::shared_ptr<group::ThreadLink>& link, group::GetGroupAddrTh::Fetch fetch,
           platform::Clock& clock = platform::system_clock()) {
    // The unique_ptr covers the case that start() throws. After start() the thread owns and may
    // already have deleted itself, so release() only drops the pointer and the object must not be
    // touched again.
    auto t = std::make_unique<group::Linked<group::GetGroupAddrTh>>(link, std::move(fetch), clock);
    t->start();
    t.release();
}

}  // namespace

// window is declared before link because the link holds its address; members are destroyed in
// reverse order, so this reference to the link goes before the window does.
class GroupThreadLink : public ::testing::Test, public ClientFixture {
  protected:
    WaitingTarget window;
    std::shared_ptr<group::ThreadLink> link = std::make_shared<group::ThreadLink>(&window);
};

TEST_F(GroupThreadLink, AThreadThatEndsOnItsOwnPostsThroughTheLinkAndIsGone) {
    start(link, address);
    ASSERT_TRUE(window.wait_for(platform::msg_group_address_stored, 1));
    // A true result within the limit tells that the thread is gone.
    EXPECT_TRUE(link->close(5000));
    EXPECT_EQ(wsclient::current_config()->get("groupserver_udpport", ""), "8801");
}

TEST_F(GroupThreadLink, EveryKindOfFailedTryIsTriedAgainThreeSecondsLater) {
    // An aborted reply, the server's refusal and a plain failure: none ends the thread.
    SteppingClock clock;
    // Written by the group thread without a lock. It is read only after close() has reported the
    // thread's end.
    std::vector<int64_t> tried_at;
    start(
        link,
        [&]() -> transfer::GroupServerAddress {
            tried_at.push_back(clock.now_ms());
            // The size already counts this try, so the first try is case 1 and the fourth one gets
            // the address.
            switch (tried_at.size()) {
                case 1:
                    throw wsclient::StreamAborted{};
                case 2:
                    throw wsclient::QZException(0, "refused");
                case 3:
                    throw std::runtime_error("no answer");
                default:
                    return address();
            }
        },
        clock);
    ASSERT_TRUE(window.wait_for(platform::msg_group_address_stored, 1));
    EXPECT_TRUE(link->close(5000));
    // Three failures with a 3000 ms wait after each put the fourth, successful try at 9000.
    EXPECT_EQ(tried_at, (std::vector<int64_t>{0, 3000, 6000, 9000}));
    EXPECT_EQ(wsclient::current_config()->get("groupserver_ip", ""), "127.0.0.1");
}

TEST_F(GroupThreadLink, ClosingStopsAThreadThatKeepsRetrying) {
    std::atomic<int> tries{0};
    start(link, [&]() -> transfer::GroupServerAddress {
        ++tries;
        throw std::runtime_error("no answer");
    });
    while (tries.load() == 0) std::this_thread::yield();
    // This thread runs on the system clock, so close() has to end it in the middle of its real
    // retry waits, within five seconds.
    EXPECT_TRUE(link->close(5000));
    EXPECT_EQ(window.count(platform::msg_group_address_stored), 0u);
}

TEST_F(GroupThreadLink, AnAnswerAfterTheWindowClosedReachesNobody) {
    // The promise holds the fetch inside its request until the test lets it go, which fixes the
    // order of closing and answering.
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    std::atomic<bool> asked{false};
    start(link, [&asked, answered] {
        asked = true;
        answered.wait();
        return address();
    });
    while (!asked.load()) std::this_thread::yield();
    // The short wait runs out while the fetch is blocked, so close() reports false. The second
    // call, after the answer is released, sees the thread end; only then is a count of zero final.
    EXPECT_FALSE(link->close(50));  // still inside its request
    answer.set_value();
    EXPECT_TRUE(link->close(5000));
    EXPECT_EQ(window.count(platform::msg_group_address_stored), 0u);
}
