/*
 * Sets up each hosted-module test in dependency order: server or network, services, zhangsan's
 * session and settings, then the module host that uses them. In both cases peer ends up as the
 * session's own server. Teardown ends the host first, while that server still runs.
 */
#include "module_env.h"

#include "shell/services.h"
#include "transfer/services.h"
#include "wsclient/connection.h"
#include "wsclient/settings.h"

namespace modtest {

void HostedModuleTest::SetUp() {
    UiEnv::SetUp();
    if (network) {
        net = qztest::start_network();
        peer = std::move(net.work1);
    } else {
        peer = qztest::Peer::start();
    }
    transfer::install_services();
    shell::install_module_services();
    auto& session = open_session_as(*peer, "zhangsan");
    config().set("user_id", std::to_string(1001));
    config().set("workserver_id", "1");
    config().set("set_year", "2024");
    config().set("ServerInfo@div", config().get("division", ""));
    wsclient::install_server_settings(config());
    shell::replace_module_host(std::make_unique<shell::ModuleHost>(session, qz_get_service));
}

void HostedModuleTest::TearDown() {
    shell::end_module_host();
    peer.reset();
    net = {};
    UiEnv::TearDown();
}

}  // namespace modtest
