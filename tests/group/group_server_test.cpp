// The group client against a real network: directory, two work servers and the group server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "group/keys.h"
#include "group/operations.h"
#include "group/requests.h"
#include "group/threads.h"
#include "peers.h"
#include "platform/prompts.h"
#include "platform/text.h"
#include "scripted_group.h"
#include "waiting_target.h"
#include "wsclient/crypto.h"
#include "wsclient/session.h"

using namespace grouptest;
using testsupport::WaitingTarget;

namespace {

// Members are built in declaration order, so net has to stay above group: start_group_server
// receives the finished network. Destruction runs the other way round, which ends the group server
// before the network it was started on.
struct Net {
    qztest::Network net = qztest::start_network();
    std::unique_ptr<qztest::Peer> group = qztest::start_group_server(net);
};

// The network starts on the first call and then lives until the process exits, so the tests of
// this fixture share the same servers. What one test leaves on them is visible to the next.
Net& network() {
    static Net n;
    return n;
}

}  // namespace

class GroupServerNet : public ::testing::Test, public ClientFixture {
  protected:
    void SetUp() override {
        platform::install_prompts(&prompts);
        auto& n = network();
        // The key file is read from the running group server's own data directory, so the client
        // seals its requests for the key this server holds. ASSERT in SetUp stops the test body
        // from running if the key cannot be loaded.
        ASSERT_EQ(group::load_server_key_file(n.group->data() / "292"), 0);
    }
    // The prompts go last because the two calls before it may still run with them installed. They
    // must go, since the recorder is a member of the fixture and the installed pointer would
    // outlive it.
    void TearDown() override {
        group::destroy_pool();
        wsclient::end_session_connection();
        platform::install_prompts(nullptr);
    }
    // Logs a demo user in to its work server (as the session, or on a connection of its own)
    // and then to the group server.
    bool login(const std::string& code, std::unique_ptr<wsclient::WorkConnection>* own = nullptr) {
        auto& a = network().net.work1->account(code);
        auto& cfg = *wsclient::current_config();
        // With own, the work connection belongs to the caller and its user stays logged in while
        // someone else takes the session connection. Without it, the process-wide session
        // connection is replaced.
        if (own) {
            *own = std::make_unique<wsclient::WorkConnection>(network().net.work1->host(),
                                                              network().net.work1->port());
            (*own)->open_session(a.division, platform::gbk(a.user_code),
                                 wsclient::stored_password_form(a.password));
        } else {
            auto& c = wsclient::new_session_connection(network().net.work1->host(),
                                                       network().net.work1->port());
            c.open_session(a.division, platform::gbk(a.user_code),
                           wsclient::stored_password_form(a.password));
        }
        // The user id is taken from the configuration after open_session, so it belongs to the
        // user who has just logged in. The returned value is that of the group login alone.
        return group::group_login(cfg.get("workserver_id", ""), a.division, "dn",
                                  cfg.get("user_id", ""), platform::gbk(a.user_code),
                                  platform::gbk(a.user_name));
    }
    // Returns once the address message has arrived, so the caller can read the groupserver_
    // entries straight away. A failed ASSERT leaves this helper but not the test that called it.
    void find_address() {
        WaitingTarget target;
        auto* t = new group::GetGroupAddrTh(&target);
        t->start();
        ASSERT_TRUE(target.wait_for(platform::msg_group_address_stored, 1));
    }
    platform::RecordingPrompts prompts;
};

TEST_F(GroupServerNet, AddressLoginGroupsMembersMessagesAndHistory) {
    auto& n = network();
    {
        auto& a = n.net.work1->account("zhangsan");
        auto& c = wsclient::new_session_connection(n.net.work1->host(), n.net.work1->port());
        c.open_session(a.division, platform::gbk(a.user_code),
                       wsclient::stored_password_form(a.password));
    }
    find_address();
    auto& cfg = *wsclient::current_config();
    EXPECT_EQ(cfg.get("groupserver_port", ""), std::to_string(n.group->port()));
    EXPECT_EQ(cfg.get("groupserver_udpport", ""), std::to_string(n.group->udp_port()));

    // Nobody logs in as a user without that user's live session from this address.
    auto& other = n.net.work1->account("wangwu");
    EXPECT_FALSE(group::group_login("1", other.division, "dn", "1003", "wangwu", "w"));
    EXPECT_FALSE(group::group_login("2", other.division, "dn", "1001", "zhangsan", "z"));

    std::unique_ptr<wsclient::WorkConnection> lisi_session;
    ASSERT_TRUE(login("lisi", &lisi_session));
    std::string lisi_session_text = group::session_text();
    ASSERT_TRUE(login("zhangsan"));
    EXPECT_NE(group::session_text(), lisi_session_text);
    // A login that claims another name is taken under the name the work server keeps.
    ASSERT_TRUE(group::group_login(cfg.get("workserver_id", ""),
                                   n.net.work1->account("zhangsan").division, "dn",
                                   cfg.get("user_id", ""), "admin", platform::gbk("管理员")));

    WaitingTarget target;
    group::BgServer bg(&target, "127.0.0.1", n.group->udp_port());
    bg.start();
    ASSERT_TRUE(target.wait_for(platform::msg_group_server_back, 1));

    int group_id = -1;
    std::string ctime;
    ASSERT_EQ(group::createGroup(platform::gbk("财政群"), &group_id, &ctime), 0);
    EXPECT_GT(group_id, 0);
    EXPECT_FALSE(ctime.empty());
    EXPECT_EQ(group::updateGroup(group_id, platform::gbk("预算群"), "bulletin"), 0);

    auto& lisi = n.net.work1->account("lisi");
    group::UserRecord li{1, lisi.division, "dn", 1002, "lisi", platform::gbk(lisi.user_name)};
    EXPECT_EQ(group::addGroupUsers(group_id, {li}), 0);

    // Members must be users their own servers know: one that is not adds nobody (4).
    std::vector<group::UserRecord> many;
    for (int i = 0; i < 198; ++i) many.push_back({2, "310000", "sh", 5000 + i, "u", "u"});
    EXPECT_EQ(group::addGroupUsers(group_id, many), 4);
    // At most 200 members: 1 + 1 + 198 fills the group, one more is refused.
    qztest::add_accounts(*n.net.work2, "310000", 5000, 199);
    EXPECT_EQ(group::addGroupUsers(group_id, many), 0);
    EXPECT_EQ(group::addGroupUsers(group_id, {{2, "310000", "sh", 5198, "x", "x"}}), 3);
    EXPECT_EQ(group::removeGroupUsers(group_id, many), 0);

    group::RecordList* list = nullptr;
    ASSERT_EQ(group::loadGroupUser(group_id, &list), 0);
    ASSERT_EQ(list->size(), 2u);
    auto* admin = group::record_at<group::GroupMember>(*list, 0);
    EXPECT_EQ(admin->flag, 1);
    EXPECT_EQ(admin->user.user_code, "zhangsan");
    EXPECT_EQ(platform::utf8(admin->user.user_name), "张三");
    EXPECT_EQ(platform::utf8(admin->user.user_dname), "北京市");
    EXPECT_EQ(group::record_at<group::GroupMember>(*list, 1)->flag, 2);
    wsclient::free_record_list(&list);

    ASSERT_EQ(group::sendGroupMsg(group_id, "hello group"), 0);
    // The sender gets its own message back as a notification, keys in lower case.
    bool seen = false;
    for (int tries = 0; tries < 20 && !seen; ++tries) {
        ASSERT_TRUE(target.wait_for(platform::msg_group_notification, 1));
        for (auto& g : target.take()) {
            if (g.msg != platform::msg_group_notification) continue;
            auto& m = dynamic_cast<group::NotificationPayload&>(*g.payload).value;
            for (auto& [k, v] : m) EXPECT_TRUE(std::none_of(k.begin(), k.end(), ::isupper)) << k;
            if (m.at("flag") == "1") {
                EXPECT_EQ(m.at("msg"), "hello group");
                EXPECT_EQ(m.at("group_id"), std::to_string(group_id));
                EXPECT_EQ(m.at("user_code"), "zhangsan");
                EXPECT_TRUE(m.count("msgframeid"));
                seen = true;
            }
        }
    }
    EXPECT_TRUE(seen);

    ASSERT_EQ(group::loadGroupMsgHis(group_id, &list), 0);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(group::record_at<group::GroupMessage>(*list, 0)->msg, "hello group");
    wsclient::free_record_list(&list);

    ASSERT_EQ(group::loadGroupInfo(&list), 0);
    ASSERT_EQ(list->size(), 1u);
    auto* info = group::record_at<group::GroupInfo>(*list, 0);
    EXPECT_EQ(info->group_name, platform::gbk("预算群"));
    EXPECT_EQ(info->group_bulletin, "bulletin");
    EXPECT_EQ(info->flag, 1);
    wsclient::free_record_list(&list);

    group::OwnedRecord* one = nullptr;
    EXPECT_EQ(group::loadGroupInfoById(group_id, &one), 0);
    wsclient::free_record(&one);
    EXPECT_EQ(group::loadGroupFile(group_id, &list), 0);
    EXPECT_TRUE(list->empty());
    wsclient::free_record_list(&list);

    // The administrator cannot leave; the member can, then the group is dissolved.
    EXPECT_NE(group::quitGroup(group_id), 0);
    group::set_session_text(lisi_session_text);
    group::destroy_pool();
    EXPECT_EQ(group::quitGroup(group_id), 0);
    EXPECT_EQ(group::dissolveGroup(group_id), 1);  // no longer a member
    ASSERT_TRUE(login("zhangsan"));
    EXPECT_EQ(group::dissolveGroup(group_id), 0);
    EXPECT_EQ(group::loadGroupInfoById(group_id, &one), -1);
}

// Raw connections that break the rules: the server drops them and keeps serving.
TEST_F(GroupServerNet, ServerSurvivesBadInput) {
    auto& n = network();
    // Sends the bytes on a connection of its own and then closes the sending side, so the server
    // meets the end of input right behind them. The receive timeout keeps a server that stays
    // silent from hanging the test.
    auto raw = [&](const std::string& bytes) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(n.group->port());
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(s, SHUT_WR);  // and goes away
        char c;
        timeval tv{20, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_LE(::recv(s, &c, 1, 0), 0);  // closed, never answered
        ::close(s);
    };
    // A packet is a four-byte big-endian length followed by its content, here length 4 and the
    // number 1. The explicit size 8 is needed because the text contains zero bytes. For the
    // unknown session below, 0x0c is 12: four bytes of code, four of text length and four for
    // "junk".
    std::string greeting("\0\0\0\4\0\0\0\1", 8);
    raw(std::string("\x7f\xff\xff\xff", 4));                                // huge packet
    raw(greeting + std::string("\0\0\0\4\0\x0c\0\x0c", 8));                 // unknown code
    raw(greeting + std::string("\0\0\0\x0c\0\x08\0\x02\0\0\0\4junk", 16));  // unknown session
    raw(greeting + std::string("\0\0\0\x10\0\x08\0\x01\x7f\xff\xff\xff\0\0\0\0", 16));  // bad key
    raw(std::string("\0\0\0\4\0\0\0\1\0\0", 10));  // vanishes mid-packet

    // A request under a valid session whose signature is forged.
    wsclient::current_config()->set("groupserver_ip", n.group->host());
    // This test does not call find_address, so the address is entered by hand before login needs
    // it.
    wsclient::current_config()->set("groupserver_port", std::to_string(n.group->port()));
    ASSERT_TRUE(login("zhangsan"));
    // A key pair the server has not been told about. The session is valid, so the signature is
    // what is wrong with the request.
    qzrt::CRsa other(1024);
    {
        // Declared before the streams, so they are destroyed before the lease ends and the
        // connection goes back.
        group::Lease c(group::pool());
        qzrt::COutSockStreamBuf out(c->socket, 8192);
        qzrt::IStreamWriter w(&out);
        w.write_int(group::code::quit_group);
        w.write_string(group::session_text());
        qzrt::COutSignStream sign(&out, c->server_key.get(), &other, 8192);
        // The code and session text went out through the plain stream. From here the writer goes
        // through the signing stream, sealed for the server's key but signed with the foreign one.
        w.set_buffer(&sign);
        qzrt::CMapData{{"group_id", "1"}}.serialize(w);
        w.flush();
        char byte;
        EXPECT_LE(::recv(c->socket, &byte, 1, 0), 0);
    }
    // Still serving.
    group::RecordList* list = nullptr;
    // This request draws on the same pool as the lease above, so 0 shows both that the server
    // still answers and that the client gets a working connection.
    EXPECT_EQ(group::loadGroupInfo(&list), 0);
    wsclient::free_record_list(&list);
    EXPECT_TRUE(n.group->running());
}
