// The login dialog's server list against a real directory: what "刷新..." offers and what it
// keeps in the configuration.
#include <gtest/gtest.h>

#include "peers.h"
#include "shell/login/login_form.h"
#include "shell_env.h"
#include "wsclient/config_store.h"

using platform::gbk;

namespace {

class LoginList : public shelltest::ShellEnv {};

TEST_F(LoginList, RefreshOffersTheWorkServersOnlyAndKeepsNoGroupServer) {
    auto net = qztest::start_network();
    auto group = qztest::start_group_server(net);
    auto& store = config();
    store.set("SyncServer@ip", net.sync->host());
    store.set("SyncServer@port", std::to_string(net.sync->port()));
    // A cache written before, with the group server at its end.
    store.set("ServerInfo@sernum", "3");
    for (int i = 0; i < 3; ++i) {
        const std::string k = "WorkServer" + std::to_string(i);
        store.set(k + "@name", gbk(i == 2 ? "群服务器100" : "旧服务器"));
        store.set(k + "@id", std::to_string(i == 2 ? 100 : i + 1));
    }

    shell::LoginForm form(store);
    form.open(false);
    ASSERT_EQ(form.servers.size(), 4u);
    ASSERT_TRUE(form.choose_server(3));  // "刷新..."
    std::vector<std::string> names;
    for (const auto& item : form.servers) names.push_back(platform::utf8(item.text));
    EXPECT_EQ(names, (std::vector<std::string>{"演示工作服务器1", "演示工作服务器2", "刷新..."}));
    EXPECT_EQ(store.get_int("ServerInfo@sernum", 0), 2);
    EXPECT_EQ(store.get("WorkServer0@id"), "1");
    EXPECT_EQ(store.get("WorkServer1@id"), "2");
    EXPECT_EQ(store.get_int("WorkServer1@port", 0), net.work2->port());
    // Choosing the second entry reaches the second work server's divisions.
    EXPECT_FALSE(form.choose_server(1));
    EXPECT_GT(form.divisions.size(), 1u);
}

}  // namespace
