// What one client may take of a work server: connections per address, descriptors, and the
// memory its requests hold. Past its share it is refused; everybody else goes on being served.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "proc_stats.h"
#include "raw_client.h"

namespace {

using qztest::Peer;
using servertest::RawClient;

// Waits for a condition the server reaches on its own; false when it does not within 20 s.
template <class Condition>
bool eventually(Condition done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The account logs in on this connection and polls once.
void expect_login(RawClient& cl, const qztest::DemoAccount& a, int32_t* user_id = nullptr) {
    ASSERT_TRUE(cl.handshake());
    auto r = cl.login(a);
    ASSERT_EQ(r.status, 2);
    if (user_id) *user_id = r.user_id;
    cl.poll(a.division, r.user_id);
    EXPECT_EQ(cl.in().int32(), 0);
    cl.in().int32();  // the server's time
}

// The sanitizers' options of the test run with more of them, for one peer.
std::string sanitizer_option(const char* name, const std::string& more) {
    const char* now = std::getenv(name);
    return std::string(name) + "=" + (now ? std::string(now) + ":" : std::string()) + more;
}

std::string frame_header(uint32_t body_length) {
    wsclient::FrameHeader h;
    h.body_length = body_length;
    uint8_t raw[16];
    wsclient::encode_header(h, raw);
    return std::string(reinterpret_cast<char*>(raw), 16);
}

TEST(ConnectionLimits, OneAddressTakesItsAllowanceAndAFreshLoginFromAnotherStillGetsIn) {
    qztest::PeerOptions o;
    o.run_args = {"--max-connections",          "40", "--max-per-address", "16",
                  "--max-unproven-per-address", "6"};
    auto p = Peer::start(o);

    // Silent connections from one address: it keeps as many as it may hold unproven.
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 10; ++i) silent.push_back(std::make_unique<RawClient>(*p, "127.0.0.2"));
    int answered = 0;
    for (auto& c : silent) answered += c->handshake();
    EXPECT_EQ(answered, 6);
    {
        RawClient fresh(*p);
        expect_login(fresh, p->account("zhangsan"));
    }

    // Logged-in and attached connections count against the address's whole allowance.
    RawClient session(*p, "127.0.0.3");
    expect_login(session, p->account("lisi"));
    std::vector<std::unique_ptr<RawClient>> attached;
    for (int i = 0; i < 20; ++i) {
        auto c = std::make_unique<RawClient>(*p, "127.0.0.3");
        if (!c->handshake() || c->attach(session.halves()) != 2) break;
        attached.push_back(std::move(c));
    }
    EXPECT_EQ(attached.size(), 15u);
    RawClient fresh(*p);
    expect_login(fresh, p->account("wangwu"));
}

// True when the server has closed this connection (it sends nothing unasked).
bool closed(const RawClient& c, int wait_ms = 0) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char b;
    return ::recv(c.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Every role: an address keeps only its allowance of connections that prove nothing, and
// when silent connections from many addresses fill the server, the oldest of them make room
// for a fresh client, who is then served.
TEST(ConnectionLimits, SilentConnectionsFromManyAddressesGiveWayToAFreshClient) {
    for (const char* role : {"work", "sync", "group"}) {
        SCOPED_TRACE(role);
        qztest::PeerOptions o;
        o.role = role;
        o.server_id = std::string(role) == "group" ? 100 : 1;
        o.run_args = {"--max-connections", "48", "--max-unproven-per-address", "8"};
        auto p = Peer::start(o);

        std::vector<std::unique_ptr<RawClient>> silent;
        for (int a = 2; a < 10; ++a)
            for (int i = 0; i < 10; ++i)
                silent.push_back(std::make_unique<RawClient>(*p, "127.0.0." + std::to_string(a)));
        // Two of each address's ten are refused at once; the rest fill the server, and the
        // oldest of them are ended to make room as the later ones come.
        auto count_open = [&] {
            size_t n = 0;
            for (auto& c : silent) n += !closed(*c);
            return n;
        };
        EXPECT_TRUE(eventually([&] { return closed(*silent.front()) && count_open() <= 48; }))
            << count_open();
        size_t refused_of_first = 0;
        for (int i = 8; i < 10; ++i)
            refused_of_first += closed(*silent[static_cast<size_t>(i)], 5000);
        EXPECT_EQ(refused_of_first, 2u);

        // The ended ones leave once their threads see the end; until then a newcomer may be
        // refused, and a person's client tries again.
        std::unique_ptr<RawClient> kept;
        EXPECT_TRUE(eventually([&] {
            kept = std::make_unique<RawClient>(*p, "127.0.0.10");
            return !closed(*kept, 200);
        }));
        RawClient& fresh = *kept;
        if (std::string(role) == "work") {
            expect_login(fresh, p->account("zhangsan"));
        } else if (std::string(role) == "sync") {
            ASSERT_TRUE(fresh.handshake());
            fresh.send(qzserver::Reply().int32(1).int16(6));
            EXPECT_NO_THROW(fresh.in().next_frame());
        } else {
            // The group role answers only signed logins: a fresh connection that stays open
            // while older silent ones end is what it shows.
            EXPECT_FALSE(closed(fresh, 500));
        }
        // The silent connections that remain are the newest (the last address's eighth).
        EXPECT_TRUE(closed(*silent.front()));
        EXPECT_FALSE(closed(*silent[silent.size() - 3]));
    }
}

TEST(ConnectionLimits, OutOfDescriptorsTheServerRestsAndServesAgainWhenConnectionsClose) {
    auto p = Peer::start();
    // Room for a few more descriptors only: new ones take the lowest free numbers, and the
    // limit bounds the numbers.
    const size_t room = 6;
    auto open = qztest::descriptors(p->pid());
    int limit = 0;
    for (size_t free = 0; free < room; ++limit) free += open.count(limit) == 0;
    rlimit r{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    ASSERT_EQ(::prlimit(p->pid(), RLIMIT_NOFILE, &r, nullptr), 0);
    auto all_taken = [&] {
        auto now = qztest::descriptors(p->pid());
        for (int n = 0; n < limit; ++n)
            if (!now.count(n)) return false;
        return true;
    };

    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 0; i < room + 2; ++i) clients.push_back(std::make_unique<RawClient>(*p));
    ASSERT_TRUE(eventually(all_taken));

    // Two connections wait in the queue that the server cannot take: it must not spin on them.
    double cpu = qztest::cpu_seconds(p->pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(qztest::cpu_seconds(p->pid()) - cpu, 0.3);

    // The taken connections end with a refused login; a queued one is then taken and served.
    // (Users nobody has, so that no one user fails often enough to be made to wait.)
    auto wrong = p->account("zhangsan");
    for (size_t i = 0; i < room; ++i) {
        ASSERT_TRUE(clients[i]->handshake());
        wrong.user_code = "nobody" + std::to_string(i);
        EXPECT_EQ(clients[i]->login(wrong).status, 0);
    }
    expect_login(*clients[room], p->account("zhangsan"));
}

TEST(ConnectionLimits, ASessionsAttachedConnectionsAndWhatTheyBufferAreBounded) {
    // The sanitizer's quarantine keeps freed memory resident; the bound is on what is held.
    qztest::PeerOptions o;
    o.environment = {sanitizer_option("ASAN_OPTIONS", "quarantine_size_mb=0")};
    auto p = Peer::start(o);

    RawClient session(*p);
    int32_t user_id = 0;
    expect_login(session, p->account("zhangsan"), &user_id);
    const size_t cap = 64;  // attached connections one session may hold
    std::vector<std::unique_ptr<RawClient>> attached;
    for (size_t i = 0; i < cap; ++i) {
        attached.push_back(std::make_unique<RawClient>(*p));
        ASSERT_TRUE(attached.back()->handshake());
        ASSERT_EQ(attached.back()->attach(session.halves()), 2) << i;
    }
    {
        RawClient one_more(*p);
        ASSERT_TRUE(one_more.handshake());
        EXPECT_EQ(one_more.attach(session.halves()), 0);
    }

    // Each announces a frame of 2 MiB and sends half of it: 64 MiB if all were kept.
    const double before = qztest::rss_kib(p->pid());
    const std::string half = frame_header(2 << 20) + std::string(1 << 20, 'q');
    for (auto& c : attached) c->send_raw(half);
    ASSERT_TRUE(eventually([&] { return qztest::unread_bytes(p->port()) == 0; }));
    const double grown_mib = (qztest::rss_kib(p->pid()) - before) / 1024;
    EXPECT_LT(grown_mib, 28) << "a session may hold 16 MiB buffered";

    // Its connections gone, the session attaches again and polls.
    attached.clear();
    ASSERT_TRUE(eventually([&] {
        RawClient c(*p);
        return c.handshake() && c.attach(session.halves()) == 2;
    }));
    session.poll(p->account("zhangsan").division, user_id);
    EXPECT_EQ(session.in().int32(), 0);
}

// One upload on a raw connection: grants, pieces and the finish, as the step services send
// them. Each returns the reply's code; a refusal's text goes to refusal.
struct Uploads {
    RawClient& c;
    std::string refusal;
    int32_t read_code(int32_t* value = nullptr) {
        int32_t code = c.in().int32();
        if (code == 0x20007) refusal = c.in().string(1024);
        if (code == 0x20002) {
            c.in().int32();
            int32_t id = c.in().int32();
            c.in().int32();  // block size
            if (value) *value = id;
        }
        if (code == 0x20006) {
            int32_t file_id = c.in().int32();
            if (value) *value = file_id;
        }
        return code;
    }
    // The grant's id, or -1 when refused.
    int32_t grant(const std::string& name, const std::string& content) {
        c.send(qzserver::Reply()
                   .int32(0x20001)
                   .string(name)
                   .int32(static_cast<int32_t>(content.size()))
                   .raw(qzserver::md5_hex(content)));
        int32_t id = -1;
        return read_code(&id) == 0x20002 ? id : -1;
    }
    int32_t piece(int32_t id, int32_t offset, const std::string& bytes) {
        c.send(qzserver::Reply().int32(0x20003).int32(id).int32(offset).int32(
            static_cast<int32_t>(bytes.size())));
        if (!bytes.empty()) c.send(qzserver::Reply().raw(bytes));
        return read_code();
    }
    int32_t finish(int32_t id) {
        c.send(qzserver::Reply().int32(0x20005).int32(id));
        return read_code();
    }
};

size_t temporary_files(const Peer& p) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(p.data() / "files"))
        n += e.path().filename().string().starts_with(".incoming");
    return n;
}

// A session holds at most 16 upload grants, each a temporary file, over all its connections:
// asking for more drops the oldest of the connection that no data came for, and with every
// grant in use the next is refused in words. Grants in use and other users go on.
TEST(ConnectionLimits, ASessionHoldsAFewUploadGrantsAndDropsTheOldestUnused) {
    auto p = Peer::start();
    RawClient session(*p);
    expect_login(session, p->account("zhangsan"));
    Uploads up{session, {}};
    const int32_t used = up.grant("甲.txt", "abc");
    ASSERT_GT(used, 0);
    EXPECT_EQ(up.piece(used, 0, "a"), 0x20004);
    const int32_t first_unused = up.grant("乙.txt", "abc");
    int granted = 0;
    for (int i = 0; i < 2000; ++i) granted += up.grant("丙" + std::to_string(i), "abc") > 0;
    EXPECT_EQ(granted, 2000);
    EXPECT_EQ(temporary_files(*p), 16u);
    // The grant in use goes on to the end; the oldest unused one is gone.
    EXPECT_EQ(up.piece(used, 1, "bc"), 0x20004);
    EXPECT_EQ(up.finish(used), 0x20006);
    EXPECT_EQ(up.finish(first_unused), 0x20007);

    // An attached connection of the session shares its grants.
    RawClient attached(*p);
    ASSERT_TRUE(attached.handshake());
    ASSERT_EQ(attached.attach(session.halves()), 2);
    Uploads more{attached, {}};
    for (int i = 0; i < 100; ++i) EXPECT_GT(more.grant("丁" + std::to_string(i), "abc"), 0);
    EXPECT_EQ(temporary_files(*p), 16u);

    // Every grant of a session in use: the next one is refused and says why.
    RawClient other(*p);
    expect_login(other, p->account("lisi"));
    Uploads busy{other, {}};
    for (int i = 0; i < 16; ++i) {
        int32_t id = busy.grant("戊" + std::to_string(i), "ab");
        ASSERT_GT(id, 0);
        EXPECT_EQ(busy.piece(id, 0, "a"), 0x20004);
    }
    EXPECT_EQ(busy.grant("己", "ab"), -1);
    EXPECT_NE(platform::utf8(busy.refusal).find("过多"), std::string::npos);
    // Another user uploads as before.
    RawClient third(*p);
    expect_login(third, p->account("wangwu"));
    Uploads fine{third, {}};
    int32_t id = fine.grant("庚.txt", "xyz");
    ASSERT_GT(id, 0);
    EXPECT_EQ(fine.piece(id, 0, "xyz"), 0x20004);
    EXPECT_EQ(fine.finish(id), 0x20006);
}

}  // namespace
