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
#include "test_clock.h"

using namespace grouptest;

namespace {

wsclient::GroupServerAddress address() {
    wsclient::GroupServerAddress a;
    a.ip = "127.0.0.1";
    a.port = 8800;
    a.udp_port = 8801;
    return a;
}

// Starts the address thread the way the application does: owned by itself, linked.
void start(const std::shared_ptr<group::ThreadLink>& link, group::GetGroupAddrTh::Fetch fetch) {
    auto t = std::make_unique<group::Linked<group::GetGroupAddrTh>>(link, std::move(fetch));
    t->start();
    t.release();
}

}  // namespace

class GroupThreadLink : public ::testing::Test, public ClientFixture {
  protected:
    WaitingTarget window;
    std::shared_ptr<group::ThreadLink> link = std::make_shared<group::ThreadLink>(&window);
};

TEST_F(GroupThreadLink, AThreadThatEndsOnItsOwnPostsThroughTheLinkAndIsGone) {
    start(link, address);
    ASSERT_TRUE(window.wait_count(platform::msg_group_address_stored, 1));
    EXPECT_TRUE(link->close(5000));
    EXPECT_EQ(wsclient::current_config()->get("groupserver_udpport", ""), "8801");
}

TEST_F(GroupThreadLink, ClosingStopsAThreadThatKeepsRetrying) {
    std::atomic<int> tries{0};
    start(link, [&]() -> wsclient::GroupServerAddress {
        ++tries;
        throw std::runtime_error("no answer");
    });
    while (tries.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(link->close(5000));
    EXPECT_EQ(window.count(platform::msg_group_address_stored), 0);
}

TEST_F(GroupThreadLink, AnAnswerAfterTheWindowClosedReachesNobody) {
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    std::atomic<bool> asked{false};
    start(link, [&asked, answered] {
        asked = true;
        answered.wait();
        return address();
    });
    while (!asked.load()) std::this_thread::yield();
    EXPECT_FALSE(link->close(50));  // still inside its request
    answer.set_value();
    EXPECT_TRUE(link->close(5000));
    EXPECT_EQ(window.count(platform::msg_group_address_stored), 0);
}
