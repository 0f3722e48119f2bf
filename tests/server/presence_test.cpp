// Friend presence across the work servers of one directory: the online query answers for
// friends of every server, and logins and logouts reach friends on other servers.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "paused_peer.h"
#include "platform/text.h"
#include "raw_client.h"
#include "server/net/directory_link.h"
#include "server/work/presence.h"

namespace {

using namespace std::chrono_literals;
using qztest::Peer;
using servertest::RawClient;

struct Who {
    int32_t server;
    std::string division;
    int32_t user_id;
    bool operator==(const Who&) const = default;
};

// A user id as the demo data gives it: the server's thousands plus the account's number.
int32_t user_id_of(const Peer& p, const std::string& code) {
    auto rows = qztest::work_db_rows(
        p.data(), "select user_id from qz_account where user_code = '" + code + "'");
    return std::stoi(rows.at(0).at(0));
}

Who who(const Peer& p, int32_t server, const std::string& code) {
    return {server, p.account(code).division, user_id_of(p, code)};
}

// owner (a user of peer) has friend as a friend.
void befriend(const Peer& peer, const Who& owner, const Who& f, const std::string& name) {
    qztest::open_store(peer)->execute(
        "insert into t_friend (user_id, div_id, friend_group_id, friend_server_id, friend_div_id,"
        " friend_user_id, friend_user_name) values (?1, ?2, 1, ?3, ?4, ?5, ?6)",
        {int64_t{owner.user_id}, owner.division, int64_t{f.server}, f.division, int64_t{f.user_id},
         platform::gbk(name)});
}

struct Session {
    std::unique_ptr<RawClient> client;
    Who me;
};

Session log_in(const Peer& p, int32_t server, const std::string& code) {
    Session s{std::make_unique<RawClient>(p), who(p, server, code)};
    if (!s.client->handshake() || s.client->login(p.account(code)).status != 2)
        throw std::runtime_error("login failed");
    return s;
}

// The online query's answer: who is online among the friends, in the answer's order.
std::vector<std::pair<Who, int32_t>> online_query(RawClient& c, const Who& me) {
    c.send(qzserver::Reply().int32(0x50006));
    c.send(qzserver::Reply().string(me.division).int32(me.user_id));
    auto& in = c.in();
    std::vector<std::pair<Who, int32_t>> out;
    int32_t n = in.int32();
    for (int32_t i = 0; i < n; ++i) {
        Who w;
        w.server = in.int32();
        w.division = in.string(64);
        w.user_id = in.int32();
        out.emplace_back(w, in.int32());
    }
    return out;
}

int32_t state_in(const std::vector<std::pair<Who, int32_t>>& answer, const Who& w) {
    for (const auto& [x, state] : answer)
        if (x == w) return state;
    return -1;
}

// Polls s until a presence notice about subject comes (other notices are skipped: a change
// relayed from another server may arrive after a later login here); its subject and state.
std::optional<std::pair<Who, int32_t>> next_presence(Session& s, const Who& subject) {
    auto& in = s.client->in();
    for (int i = 0; i < 1000; ++i) {
        s.client->poll(s.me.division, s.me.user_id);
        int32_t waiting = in.int32();
        in.int32();  // the server's clock
        if (waiting == 0) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (in.int32() != 0x50007) {
            in.next_frame();
            continue;
        }
        Who w;
        w.server = in.int32();
        w.division = in.string(64);
        w.user_id = in.int32();
        int32_t state = in.int32();
        if (w == subject) return std::make_pair(w, state);
    }
    return std::nullopt;
}

class CrossServerPresence : public ::testing::Test {
  protected:
    void SetUp() override {
        net = qztest::start_network();
        a = who(*net.work1, 1, "zhangsan");
        b = who(*net.work2, 2, "zhangsan");
        // Each names the other as a friend, on the other's server.
        befriend(*net.work1, a, b, "张三二");
        befriend(*net.work2, b, a, "张三一");
    }
    qztest::Network net;
    Who a, b;
};

TEST_F(CrossServerPresence, FriendsOnTheOtherServerAreOnlineInTheQueryBothWays) {
    auto sa = log_in(*net.work1, 1, "zhangsan");
    EXPECT_EQ(state_in(online_query(*sa.client, a), b), 0);  // b has not logged in yet
    auto sb = log_in(*net.work2, 2, "zhangsan");
    EXPECT_EQ(state_in(online_query(*sa.client, a), b), 1);
    EXPECT_EQ(state_in(online_query(*sb.client, b), a), 1);
    // Someone else's friends are not told.
    Who lisi = who(*net.work1, 1, "lisi");
    EXPECT_TRUE(online_query(*sa.client, lisi).empty());
}

TEST_F(CrossServerPresence, LoginAndLogoutReachAFriendOnTheOtherServer) {
    auto sa = log_in(*net.work1, 1, "zhangsan");
    {
        auto sb = log_in(*net.work2, 2, "zhangsan");
        auto seen = next_presence(sa, b);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->first, b);
        EXPECT_EQ(seen->second, 1);
        // And the other way: a's login came before b's, so b learns it from its query; a
        // second login of a's friend lisi on server 1 reaches b as a notice.
        Who lisi = who(*net.work1, 1, "lisi");
        befriend(*net.work2, b, lisi, "李四");
        auto sl = log_in(*net.work1, 1, "lisi");
        auto told = next_presence(sb, lisi);
        ASSERT_TRUE(told);
        EXPECT_EQ(told->first, lisi);
        EXPECT_EQ(told->second, 1);
    }
    auto gone = next_presence(sa, b);  // b's session ended with its connection
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->first, b);
    EXPECT_EQ(gone->second, 0);
}

TEST_F(CrossServerPresence, AServerThatDoesNotAnswerLeavesOnlyItsOwnFriendsOffline) {
    qztest::PeerOptions o;
    o.server_id = 3;
    o.directory = net.sync->address();
    o.directory_key = net.sync->data() / "directory.key";
    auto work3 = Peer::start(o);
    Who c = who(*work3, 3, "zhangsan");
    befriend(*net.work1, a, c, "张三三");
    auto sa = log_in(*net.work1, 1, "zhangsan");
    auto sb = log_in(*net.work2, 2, "zhangsan");
    auto sc = log_in(*work3, 3, "zhangsan");
    auto before = online_query(*sa.client, a);
    EXPECT_EQ(state_in(before, b), 1);
    EXPECT_EQ(state_in(before, c), 1);

    // Server 3 still accepts connections (the kernel does) but answers nothing.
    ASSERT_EQ(::kill(work3->pid(), SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    auto during = online_query(*sa.client, a);
    const auto took = std::chrono::steady_clock::now() - start;
    ::kill(work3->pid(), SIGCONT);
    EXPECT_EQ(state_in(during, b), 1);
    EXPECT_EQ(state_in(during, c), 0);
    // The query's own limit, not the 10 s a server-to-server call otherwise waits.
    EXPECT_LT(took, qzserver::Presence::query_limit + 400ms);
}

TEST_F(CrossServerPresence, ADirectoryThatStopsAnsweringHoldsUpNoQueryAndNoChat) {
    auto sa = log_in(*net.work1, 1, "zhangsan");
    auto sb = log_in(*net.work2, 2, "zhangsan");
    // A friend on a server the directory has never listed: each query asks the directory.
    Who c{3, b.division, 3001};
    befriend(*net.work1, a, c, "张三三");
    ASSERT_EQ(state_in(online_query(*sa.client, a), b), 1);  // each server now keeps the other

    servertest::PausedPeer directory(*net.sync);
    ASSERT_TRUE(directory.paused());
    // What the lists age by is the servers' own clock: the lifetime has to pass.
    std::this_thread::sleep_for(qzserver::DirectoryLink::list_lifetime);
    // The first query meets both kept lists lapsed; the next ones a directory that has just
    // not answered, or a fetch still under way.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto start = std::chrono::steady_clock::now();
        auto during = online_query(*sa.client, a);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, qzserver::Presence::query_limit + 400ms);
        EXPECT_EQ(state_in(during, b), 1);  // at the address known before
        EXPECT_EQ(state_in(during, c), 0);
    }

    // A chat goes to the address known before too, and is taken there.
    sa.client->send(qzserver::Reply().int32(0x50001));
    sa.client->send(qzserver::Reply()
                        .int32(2)
                        .string(b.division)
                        .int32(b.user_id)
                        .int32(1)
                        .string("")
                        .int32(0)
                        .string("")
                        .string(platform::gbk("目录停了也送到"))
                        .int32(0)
                        .int32(0));
    EXPECT_EQ(sa.client->in().int32(), 1);
    sa.client->in().int32();
}

}  // namespace
