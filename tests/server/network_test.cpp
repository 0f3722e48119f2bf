// A directory with two work servers: registration, the directory list, look-ups and the
// access a user of one server is granted on the other.
#include <gtest/gtest.h>

#include "platform/text.h"
#include "raw_client.h"

namespace {

using qztest::Peer;
using servertest::RawClient;

std::vector<qzserver::ServerEntry> directory_of(const Peer& sync) {
    auto list = qzserver::fetch_directory(sync.host(), sync.port());
    return list ? *list : std::vector<qzserver::ServerEntry>{};
}

class Network : public ::testing::Test {
  protected:
    void SetUp() override { net = qztest::start_network(); }
    qztest::Network net;
};

TEST_F(Network, DirectoryListsBothWorkServersWithTheirAddresses) {
    auto list = directory_of(*net.sync);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, 1);
    EXPECT_EQ(list[0].port, net.work1->port());
    EXPECT_EQ(list[1].id, 2);
    EXPECT_EQ(list[1].ip, "127.0.0.1");
    EXPECT_EQ(list[1].port, net.work2->port());
    EXPECT_EQ(platform::utf8(list[1].name), "演示工作服务器2");
}

TEST_F(Network, LiveIdCannotRegisterTwiceAndAWrongKeyIsRefused) {
    qztest::PeerOptions dup;
    dup.server_id = 1;
    dup.directory = net.sync->address();
    dup.directory_key = net.sync->data() / "directory.key";
    EXPECT_THROW(Peer::start(dup), std::runtime_error);

    RawClient cl(*net.sync);
    ASSERT_TRUE(cl.handshake());
    qzserver::Reply payload;
    payload.string("x").string("127.0.0.1").int16(1234).int16(0).string("");
    auto reply = qzserver::peer_call(cl.fd(), cl.halves(), std::string(64, '0'),
                                     qzserver::sub_register, 9, payload.body());
    // The directory's answer carries no proof under a key we do not have.
    EXPECT_FALSE(reply.has_value());
    EXPECT_EQ(directory_of(*net.sync).size(), 2u);

    // A server that stops is dropped from the list, and its id is free again.
    net.work1.reset();
    for (int i = 0; i < 500 && directory_of(*net.sync).size() != 1; ++i) {
    }
    EXPECT_EQ(directory_of(*net.sync).size(), 1u);
    EXPECT_NO_THROW(net.work1 = Peer::start(dup));
}

TEST_F(Network, LookupAnswersKnownServersAndEchoesADifferentIdForUnknownOnes) {
    RawClient cl(*net.work1);
    ASSERT_TRUE(cl.handshake());
    ASSERT_EQ(cl.login(net.work1->account("zhangsan")).status, 2);
    auto& in = cl.in();
    for (int32_t id : {1, 2}) {
        cl.send(qzserver::Reply().int32(0x5000A));
        cl.send(qzserver::Reply().int32(id));
        EXPECT_EQ(in.int32(), id);
        EXPECT_EQ(in.string(64), "127.0.0.1");
        EXPECT_EQ(static_cast<uint16_t>(in.int16()), (id == 1 ? net.work1 : net.work2)->port());
        in.int32();
    }
    cl.send(qzserver::Reply().int32(0x5000A));
    cl.send(qzserver::Reply().int32(3));
    EXPECT_NE(in.int32(), 3);
}

TEST_F(Network, ForeignAccessNeedsTheClaimedUsersOwnServerToConfirm) {
    RawClient session(*net.work1);
    ASSERT_TRUE(session.handshake());
    auto me = session.login(net.work1->account("zhangsan"));
    ASSERT_EQ(me.status, 2);
    const std::string div = net.work1->account("zhangsan").division;

    struct Case {
        int32_t own_server;
        std::string division;
        int32_t user_id;
        bool granted;
    } cases[] = {
        {1, div, me.user_id, true},
        {1, div, me.user_id + 1, false},  // a user without a session
        {1, "110101", me.user_id, false},
        {3, div, me.user_id, false},  // a server the directory does not know
    };
    for (const auto& c : cases) {
        RawClient cl(*net.work2);
        ASSERT_TRUE(cl.handshake());
        cl.send(qzserver::Reply()
                    .int32(1)
                    .int16(8)
                    .int32(c.own_server)
                    .string(c.division)
                    .int32(c.user_id));
        EXPECT_EQ(cl.in().int32() == 2, c.granted) << c.own_server << " " << c.user_id;
    }
}

TEST_F(Network, ConfirmCallsWithoutTheDeploymentKeyAreRefused) {
    RawClient session(*net.work1);
    ASSERT_TRUE(session.handshake());
    auto me = session.login(net.work1->account("zhangsan"));
    ASSERT_EQ(me.status, 2);
    RawClient cl(*net.work1);
    ASSERT_TRUE(cl.handshake());
    qzserver::Reply payload;
    payload.string(net.work1->account("zhangsan").division).int32(me.user_id).string("127.0.0.1");
    EXPECT_FALSE(qzserver::peer_call(cl.fd(), cl.halves(), std::string(64, 'f'),
                                     qzserver::sub_confirm, 2, payload.body())
                     .has_value());
}

// A chat with pictures is far larger than a notice: the whole message must cross to the
// recipient's server, not only what fits a registration call.
TEST_F(Network, LongChatReachesAUserOfTheOtherServerWhole) {
    RawClient a(*net.work1);
    ASSERT_TRUE(a.handshake());
    ASSERT_EQ(a.login(net.work1->account("zhangsan")).status, 2);
    const auto& to = net.work2->accounts().at(0);
    RawClient b(*net.work2);
    ASSERT_TRUE(b.handshake());
    auto me = b.login(to);
    ASSERT_EQ(me.status, 2);

    std::string content = std::string("\0\x02\0\x03", 4);
    // As large as a 1920 × 1080 screenshot at 32 bits a pixel, and more.
    for (int i = 0; content.size() < 9 * 1024 * 1024; ++i) content += static_cast<char>(i * 7);
    a.send(qzserver::Reply().int32(0x50001));
    a.send(qzserver::Reply()
               .int32(2)
               .string(to.division)
               .int32(me.user_id)
               .int32(1)
               .string("")
               .int32(0)
               .string("")
               .string(content)
               .int32(0)
               .int32(0));
    ASSERT_EQ(a.in().int32(), 1);
    a.in().int32();

    auto& in = b.in();
    b.poll(to.division, me.user_id);
    EXPECT_EQ(in.int32(), 1);
    in.int32();
    EXPECT_EQ(in.int32(), 0x50001);
    EXPECT_EQ(in.int32(), 2);
    EXPECT_EQ(in.string(64), to.division);
    EXPECT_EQ(in.int32(), me.user_id);
    EXPECT_EQ(in.int32(), 1);
    in.string(64);
    in.int32();
    in.string(1024);
    EXPECT_EQ(in.string(16 << 20), content);
}

// Past the content limit the server closes the connection on the length alone.
TEST_F(Network, AChatPastTheContentLimitIsRefusedOnItsLength) {
    RawClient a(*net.work1);
    ASSERT_TRUE(a.handshake());
    ASSERT_EQ(a.login(net.work1->account("zhangsan")).status, 2);
    const auto& to = net.work2->accounts().at(0);
    a.send(qzserver::Reply().int32(0x50001));
    a.send(qzserver::Reply()
               .int32(2)
               .string(to.division)
               .int32(1)
               .int32(1)
               .string("")
               .int32(0)
               .string("")
               .int32(static_cast<int32_t>((16 << 20) + 1)));
    EXPECT_TRUE(a.closed_by_server());
}

}  // namespace

namespace {

// What a logged-in client is told of server id on p.
std::string looked_up(const Peer& p, int32_t id) {
    RawClient cl(p);
    EXPECT_TRUE(cl.handshake());
    EXPECT_EQ(cl.login(p.account("zhangsan")).status, 2);
    cl.send(qzserver::Reply().int32(0x5000A));
    cl.send(qzserver::Reply().int32(id));
    EXPECT_EQ(cl.in().int32(), id);
    return cl.in().string(64);
}

}  // namespace

// A server bound to every interface hands out an address clients can reach: the one it is
// told to, or else the one the client or the directory reached it at.
TEST(Addresses, AWildcardIsNeverHandedToClients) {
    qztest::PeerOptions alone;
    alone.run_args = {"--host", "0.0.0.0"};
    EXPECT_EQ(looked_up(*Peer::start(alone), 1), "127.0.0.1");
    alone.run_args = {"--host", "0.0.0.0", "--public-host", "10.9.8.7"};
    EXPECT_EQ(looked_up(*Peer::start(alone), 1), "10.9.8.7");

    qztest::PeerOptions directory;
    directory.role = "sync";
    directory.demo = false;
    auto sync = Peer::start(directory);
    qztest::PeerOptions work;
    work.directory = sync->address();
    work.directory_key = sync->data() / "directory.key";
    work.run_args = {"--host", "0.0.0.0"};
    auto first = Peer::start(work);
    work.server_id = 2;
    work.run_args = {"--host", "0.0.0.0", "--public-host", "10.9.8.7"};
    auto second = Peer::start(work);
    EXPECT_EQ(looked_up(*first, 2), "10.9.8.7");
    EXPECT_EQ(looked_up(*second, 1), "127.0.0.1");
    for (const auto& e : directory_of(*sync)) EXPECT_NE(e.ip, "0.0.0.0") << e.id;
}

// A group server made without an id takes one no demo work server has, and registers.
TEST_F(Network, AGroupServerOfTheDefaultIdJoinsTheDemoNetwork) {
    auto group = qztest::start_group_server(net);
    bool listed = false;
    for (const auto& e : directory_of(*net.sync)) listed = listed || e.id == 100;
    EXPECT_TRUE(listed);
}
