/*
 * Runs a real group::BgServer against a UDP socket the test controls, and checks what it sends
 * back and what it posts to its target. Listener wires the two together with a manual clock.
 * UdpPeer learns the client's address from the datagrams it receives, so each test receives a
 * first keep-alive before it sends anything. Waiting for an acknowledgement or a posted message
 * then tells the test that its datagram has been handled.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>

#include "group/keys.h"
#include "group/threads.h"
#include "qzrt/udp.h"
#include "test_clock.h"
#include "waiting_target.h"

using namespace grouptest;
using testsupport::WaitingTarget;

namespace {

// The group server's UDP side, played by the test.
class UdpPeer {
  public:
    // Binds to port 0, so the system picks a free port; getsockname then reads it back for the
    // client to be pointed at.
    UdpPeer() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(sock_.handle(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(sock_.handle(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        sock_.setrecvtimeo(20000);
    }
    uint16_t port() const { return port_; }

    struct Datagram {
        int command;
        qzrt::CMapData map;
    };
    // The next datagram from the client; remembers where it came from.
    Datagram receive() {
        uint8_t buffer[4096];
        sockaddr_in from{};
        size_t n = sock_.recvfrom(buffer, sizeof buffer, &from);
        // Each reception updates the address that send() answers to; before the first one it is
        // all zero.
        client_ = from;
        qzrt::CInStreamBuf in(buffer, n);
        qzrt::IStreamReader r(&in);
        qzrt::CUdpPackage p;
        p.deserialize(r);
        Datagram d{p.command(), {}};
        // A payload that is no map, or none at all, leaves the map empty. The map is copied
        // because the package ends with this call.
        if (auto* m = dynamic_cast<qzrt::CMapData*>(p.payload())) d.map = *m;
        return d;
    }
    // The next datagram of this command, skipping keep-alives in between; command -1 (and a
    // failure) when none came within 20 s.
    Datagram receive(int command) {
        // Real time, not the manual clock. The deadline is looked at only between datagrams, so a
        // single receive() may run past it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            Datagram d = receive();
            if (d.command == command) return d;
        }
        ADD_FAILURE() << "no datagram of command " << command;
        return {-1, {}};
    }
    void send(int command, qzrt::ISerialDynamic* payload, qzrt::CUdpSock* from = nullptr) {
        uint8_t buffer[4096];
        char host[32];
        ::inet_ntop(AF_INET, &client_.sin_addr, host, sizeof host);
        qzrt::send_package(from ? *from : sock_, host, ntohs(client_.sin_port),
                           static_cast<int16_t>(command), payload, buffer, sizeof buffer);
    }
    void frame(int command, int id, qzrt::CMapData extra = {}) {
        extra["msgframeid"] = std::to_string(id);
        send(command, &extra);
    }

  private:
    qzrt::CUdpSock sock_;
    uint16_t port_ = 0;
    sockaddr_in client_{};
};

std::vector<std::string> frame_ids(std::vector<WaitingTarget::Received>& got) {
    std::vector<std::string> ids;
    for (auto& g : got) {
        if (g.msg != platform::msg_group_notification) continue;
        auto* p = dynamic_cast<group::NotificationPayload*>(g.payload.get());
        ids.push_back(p ? p->value.at("msgframeid") : "?");
    }
    return ids;
}

struct Listener {
    ManualClock clock;
    WaitingTarget target{[this] { return clock.now_seconds(); }};
    UdpPeer peer;
    std::unique_ptr<group::BgServer> bg;
    std::atomic<int> resolved{0};
    Listener() {
        // Set before start() so that the first keep-alive already carries the session text.
        group::set_session_text("SESS");
        bg = std::make_unique<group::BgServer>(&target, "127.0.0.1", peer.port(), clock,
                                               [this](const std::string& h, uint16_t p) {
                                                   ++resolved;
                                                   sockaddr_in a{};
                                                   qzrt::set_address(h.c_str(), p, a);
                                                   return a;
                                               });
        bg->start();
    }
    // bg goes first by hand: resolved is declared after it and would otherwise be destroyed
    // earlier, while the resolver callback could still count into it.
    ~Listener() { bg.reset(); }
};

}  // namespace

// Ids 0 and 1 move the next frame to 1 and then 2, the repeated 1 leaves it there, and 3 moves it
// to 4. The repeat is acknowledged again but not delivered twice, and the gap at 2 is not waited
// for.
TEST(GroupBgServer, FramesAreAcknowledgedAndDeliveredOnce) {
    Listener l;
    auto keep_alive = l.peer.receive(3);
    EXPECT_EQ(keep_alive.map, (qzrt::CMapData{{"session", "SESS"}}));
    std::vector<std::string> acks;
    for (int id : {0, 1, 1, 3}) {
        l.peer.frame(2, id, {{"msg", "m" + std::to_string(id)}});
        auto ack = l.peer.receive(4);
        EXPECT_EQ(ack.map.at("session"), "SESS");
        acks.push_back(ack.map.at("msgframeid"));
    }
    EXPECT_EQ(acks, (std::vector<std::string>{"0", "1", "1", "3"}));
    ASSERT_TRUE(l.target.wait_for(platform::msg_group_notification, 3));
    EXPECT_EQ(l.bg->next_frame(), 4);
    auto got = l.target.take();
    EXPECT_EQ(frame_ids(got), (std::vector<std::string>{"0", "1", "3"}));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().msg, platform::msg_group_server_back);  // once, before the first
    // Keep-alives, acknowledgements and the sender checks all used the one look-up.
    EXPECT_EQ(l.resolved.load(), 1);
}

TEST(GroupBgServer, ANegativeFrameNumberIsAcknowledgedAndDropped) {
    Listener l;
    l.peer.receive(3);
    // -3 lies below the first expected frame, 0, so it is answered but not posted and leaves the
    // counter alone; frame 0 then moves it to 1.
    l.peer.frame(2, -3, {{"msg", "old"}});
    EXPECT_EQ(l.peer.receive(4).map.at("msgframeid"), "-3");
    l.peer.frame(2, 0);
    EXPECT_EQ(l.peer.receive(4).map.at("msgframeid"), "0");
    ASSERT_TRUE(l.target.wait_for(platform::msg_group_notification, 1));
    auto got = l.target.take();
    EXPECT_EQ(frame_ids(got), (std::vector<std::string>{"0"}));
    EXPECT_EQ(l.bg->next_frame(), 1);
}

TEST(GroupBgServer, AnswerMovesTheNextFrameSoAnOlderFrameIsADuplicate) {
    Listener l;
    l.peer.receive(3);
    // Command 3 with number 10 sets the next frame to 10 without delivering anything. Frame 5 is
    // then below it and only acknowledged, while frame 10 is delivered and moves the counter to
    // 11.
    l.peer.frame(3, 10);
    l.peer.frame(2, 5);
    EXPECT_EQ(l.peer.receive(4).map.at("msgframeid"), "5");
    l.peer.frame(2, 10);
    EXPECT_EQ(l.peer.receive(4).map.at("msgframeid"), "10");
    ASSERT_TRUE(l.target.wait_for(platform::msg_group_notification, 1));
    auto got = l.target.take();
    EXPECT_EQ(frame_ids(got), (std::vector<std::string>{"10"}));
    EXPECT_EQ(l.bg->next_frame(), 11);
}

TEST(GroupBgServer, KeysArriveLowerCaseAndStrangeDatagramsAreDropped) {
    Listener l;
    l.peer.receive(3);
    // None of the six datagrams before the real frame may be delivered or move the counter. Had
    // the forged frame 0 been accepted, the real one would be a duplicate and the look-up of
    // group_id below would fail.
    qzrt::CVectorData list{"msgframeid", "0"};
    l.peer.send(2, &list);  // a list is not a frame
    l.peer.send(2, nullptr);
    qzrt::CMapData bad_number{{"msgframeid", "x"}};
    l.peer.send(2, &bad_number);
    qzrt::CMapData unnumbered{{"group_id", "1"}};
    l.peer.send(2, &unnumbered);
    qzrt::CMapData last_number{{"msgframeid", "2147483647"}};  // no frame can follow it
    l.peer.send(2, &last_number);
    qzrt::CUdpSock stranger;  // right form, wrong sender
    qzrt::CMapData forged{{"msgframeid", "0"}, {"msg", "forged"}};
    l.peer.send(2, &forged, &stranger);
    l.peer.frame(2, 0, {{"Group_ID", "7"}, {"USER_name", "u"}});
    EXPECT_EQ(l.peer.receive(4).map.at("msgframeid"), "0");
    ASSERT_TRUE(l.target.wait_for(platform::msg_group_notification, 1));
    auto got = l.target.take();
    ASSERT_EQ(frame_ids(got).size(), 1u);
    for (auto& g : got) {
        if (g.msg != platform::msg_group_notification) continue;
        auto& map = dynamic_cast<group::NotificationPayload&>(*g.payload).value;
        EXPECT_EQ(map.at("group_id"), "7");
        EXPECT_EQ(map.at("user_name"), "u");
        EXPECT_EQ(map.count("Group_ID"), 0u);
    }
}

TEST(GroupBgServer, SilenceAfterContactGivesSilentAtTheFirstKeepAliveAfterTenSeconds) {
    Listener l;
    l.peer.receive(3);
    l.peer.frame(3, 0);
    ASSERT_TRUE(l.target.wait_for(platform::msg_group_server_silent, 1));
    auto got = l.target.take();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].msg, platform::msg_group_server_back);
    EXPECT_EQ(got[1].msg, platform::msg_group_server_silent);
    // Keep-alives are about six seconds apart: at 6 s the silence is still within ten seconds, at
    // 12 s it is past them, so the report comes at 12 and not at 10.
    EXPECT_EQ(got[1].stamp - got[0].stamp, 12);
    EXPECT_FALSE(l.bg->online());
}

TEST(GroupBgServer, WithoutAServerKeepAlivesGoAboutEverySixSeconds) {
    Listener l;
    std::vector<int64_t> at;
    for (int i = 0; i < 4; ++i) {
        l.peer.receive(3);
        at.push_back(l.clock.now_seconds());
    }
    for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], 6);
        EXPECT_LE(at[i] - at[i - 1], 7);
    }
    EXPECT_EQ(l.target.count(platform::msg_group_server_back), 0u);
}

TEST(GroupBgServer, RelogingRequestPostsOnlineThenRelogin) {
    Listener l;
    l.peer.receive(3);
    // Command 5 needs no payload. As the first datagram from the server it also counts as contact,
    // so the back message comes before the relogin one, and nothing else is posted.
    l.peer.send(5, nullptr);
    ASSERT_TRUE(l.target.wait_for(platform::msg_group_relogin, 1));
    auto got = l.target.take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].msg, platform::msg_group_server_back);
}
