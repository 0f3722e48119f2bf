// Calls between work servers: the directory list a server keeps and how long it trusts it,
// and the connections it keeps open to the others.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "paused_peer.h"
#include "peers.h"
#include "server/net/directory_link.h"
#include "server/work/relay.h"

namespace {

using namespace std::chrono_literals;
using qzserver::DirectoryLink;
using qzserver::ServerEntry;

struct TestClock {
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1h;
    qzserver::SteadyClock fn() {
        return [this] { return t; };
    }
};

bool listed(const qztest::Peer& sync, int32_t id) {
    auto list = qzserver::fetch_directory(sync.host(), sync.port());
    if (!list) return false;
    for (const auto& e : *list)
        if (e.id == id) return true;
    return false;
}

class Relay : public ::testing::Test {
  protected:
    void SetUp() override {
        net = qztest::start_network();
        key = qzserver::load_deployment_key(net.sync->data() / "directory.key");
    }
    std::unique_ptr<qztest::Peer> start_work(int32_t id) {
        qztest::PeerOptions o;
        o.server_id = id;
        o.directory = net.sync->address();
        o.directory_key = net.sync->data() / "directory.key";
        return qztest::Peer::start(o);
    }
    // A link that calls as the work server caller (listed at 127.0.0.1, as the test is).
    std::unique_ptr<DirectoryLink> link_as(int32_t caller) {
        return std::make_unique<DirectoryLink>(net.sync->host(), net.sync->port(), key,
                                               ServerEntry{caller, "t", "127.0.0.1", {}, 1, 0},
                                               clock.fn());
    }
    // The payload of a chat from a user of caller to the first demo user of to.
    static std::string chat(int32_t caller, const qztest::Peer& to) {
        const auto& b = to.accounts().at(0);
        auto ids = qztest::work_db_rows(to.data(), "select user_id from qz_account where div = '" +
                                                       b.division + "' and user_code = '" +
                                                       b.user_code + "'");
        qzserver::Reply body;
        body.int32(b.server_id).string(b.division).int32(std::stoi(ids.at(0).at(0)));
        body.int32(caller).string("110000").int32(7001).string("x").string("hi");
        body.int32(0).int32(0);
        qzserver::Reply payload;
        payload.int32(static_cast<int32_t>(qzserver::Delivery::chat)).string(body.body());
        return payload.body();
    }
    static bool taken(const std::optional<qzserver::PeerReply>& r) {
        return r && r->status == qzserver::status_ok;
    }

    qztest::Network net;
    std::string key;
    TestClock clock;
};

TEST_F(Relay, AServerRegisteredAfterTheListWasKeptIsReachedAndTrustedAtOnce) {
    auto one = link_as(1);
    auto two = one->lookup(2);
    ASSERT_TRUE(two);
    // Work server 2 now keeps a list too, with 1 and 2 on it.
    ASSERT_TRUE(taken(one->call(*two, qzserver::sub_deliver, chat(1, *net.work2))));

    auto work3 = start_work(3);  // the clocks stand still: no list has aged
    auto three = one->lookup(3);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->port, work3->port());
    EXPECT_TRUE(taken(one->call(*three, qzserver::sub_deliver, chat(1, *work3))));
    // And server 2 takes a delivery from the newcomer, which its kept list does not name.
    EXPECT_TRUE(taken(link_as(3)->call(*two, qzserver::sub_deliver, chat(3, *net.work2))));
}

TEST_F(Relay, AServerTheDirectoryDropsIsTrustedNoLongerThanTheListLifetime) {
    auto link = link_as(1);
    const auto filled = clock.t;
    ASSERT_TRUE(link->listed_at(2, "127.0.0.1"));
    EXPECT_FALSE(link->listed_at(2, "127.0.0.9"));  // listed, but not at that address

    net.work2.reset();
    for (int i = 0; i < 500 && listed(*net.sync, 2); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(listed(*net.sync, 2));

    clock.t = filled + DirectoryLink::list_lifetime - 1ms;
    EXPECT_TRUE(link->listed_at(2, "127.0.0.1"));  // the kept list still names it
    clock.t = filled + DirectoryLink::list_lifetime;
    EXPECT_FALSE(link->listed_at(2, "127.0.0.1"));
    EXPECT_FALSE(link->lookup(2));
}

TEST_F(Relay, WhileTheDirectoryIsSilentTheKeptListStandsUntilItAnswersAgain) {
    auto link = link_as(1);
    ASSERT_TRUE(link->listed_at(2, "127.0.0.1"));
    net.work2.reset();
    for (int i = 0; i < 500 && listed(*net.sync, 2); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(listed(*net.sync, 2));

    servertest::PausedPeer directory(*net.sync);
    ASSERT_TRUE(directory.paused());
    clock.t += DirectoryLink::list_lifetime;
    // Nothing newer can be had: the lapsed list still names server 2, and asking costs the
    // look-up no more than the patience of a caller that knows an entry.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(link->listed_at(2, "127.0.0.1"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, DirectoryLink::stale_patience + 300ms);
    // A moment after the directory did not answer it is not asked again.
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(link->lookup(2));
    EXPECT_FALSE(link->lookup(9));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);

    directory.resume();
    clock.t += DirectoryLink::ask_again_after;
    EXPECT_FALSE(link->listed_at(2, "127.0.0.1"));  // answered, without server 2
}

TEST_F(Relay, AKeptConnectionCarriesNumberedCallsAndRefusesAReplay) {
    int fd = qzserver::connect_to(net.work2->host(), net.work2->port(), 10);
    ASSERT_GE(fd, 0);
    auto h = qzserver::offer_handshake(fd);
    ASSERT_TRUE(h);
    const std::string payload = chat(1, *net.work2);
    EXPECT_TRUE(taken(qzserver::peer_call(fd, *h, key, qzserver::sub_deliver, 1, payload)));
    h->call = 1;
    EXPECT_TRUE(taken(qzserver::peer_call(fd, *h, key, qzserver::sub_deliver, 1, payload)));
    // The first call again, as it was recorded: its number is spent.
    h->call = 0;
    EXPECT_FALSE(taken(qzserver::peer_call(fd, *h, key, qzserver::sub_deliver, 1, payload)));
    ::close(fd);
    EXPECT_EQ(qztest::work_db_rows(net.work2->data(), "select count(*) from qz_notice"),
              (std::vector<std::vector<std::string>>{{"2"}}));
}

TEST_F(Relay, KeptConnectionsAreReusedAndAServerThatMovedIsReachedAtOnce) {
    qzserver::PeerPool pool(key, 1, clock.fn());
    const auto& w2 = *net.work2;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(taken(pool.call(w2.host(), w2.port(), qzserver::sub_deliver, chat(1, w2))));
    EXPECT_EQ(pool.idle(w2.host(), w2.port()), 1u);  // one connection served all three
    // One idle too long is closed rather than used.
    clock.t += qzserver::PeerPool::idle_limit;
    ASSERT_TRUE(taken(pool.call(w2.host(), w2.port(), qzserver::sub_deliver, chat(1, w2))));
    EXPECT_EQ(pool.idle(w2.host(), w2.port()), 1u);

    auto link = link_as(1);
    auto old = link->lookup(2);
    ASSERT_TRUE(old);
    ASSERT_TRUE(taken(link->call(*old, qzserver::sub_deliver, chat(1, *net.work2))));
    // Server 2 stops and comes back at another port; the kept list still has the old one.
    net.work2.reset();
    for (int i = 0; i < 500 && listed(*net.sync, 2); ++i) std::this_thread::sleep_for(10ms);
    net.work2 = start_work(2);
    ASSERT_NE(net.work2->port(), old->port);
    EXPECT_TRUE(taken(link->call(*old, qzserver::sub_deliver, chat(1, *net.work2))));
}

// A loopback listener that never answers. With the queue filled first the kernel drops
// every further connection attempt, so a connect waits too.
class DeadPeer {
  public:
    explicit DeadPeer(bool takes_connections) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
            ::listen(fd_, takes_connections ? 16 : 0) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("DeadPeer");
        port_ = ntohs(a.sin_port);
        if (takes_connections) return;
        // One connection fills a queue of length 0; it is queued once it has connected.
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{filler_, POLLOUT, 0};
        if (::poll(&p, 1, 5000) != 1) throw std::runtime_error("DeadPeer: queue not filled");
    }
    ~DeadPeer() {
        if (filler_ >= 0) ::close(filler_);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    int filler_ = -1;
};

TEST(PeerDeadline, ACallToASilentOrUnreachableServerEndsAtItsDeadline) {
    // Not a whole number of seconds: no wait may be rounded up to one.
    const auto limit = 1300ms;
    for (bool takes_connections : {true, false}) {
        SCOPED_TRACE(takes_connections ? "accepts, never answers" : "never accepts");
        DeadPeer dead(takes_connections);
        qzserver::PeerPool pool("0123456789abcdef", 1, std::chrono::steady_clock::now);
        const auto start = std::chrono::steady_clock::now();
        auto reply = pool.call("127.0.0.1", dead.port(), qzserver::sub_deliver, "x", start + limit);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(reply);
        EXPECT_GE(took, limit - 20ms);
        EXPECT_LT(took, limit + 400ms);
    }
}

}  // namespace
