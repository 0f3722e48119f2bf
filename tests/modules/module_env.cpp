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
    const auto& a = peer->account("zhangsan");
    auto& session = wsclient::new_session_connection(peer->host(), peer->port());
    session.open_session(platform::gbk(a.division), platform::gbk(a.user_code),
                         uitest::stored_form(a.password));
    config().set("division", platform::gbk(a.division));
    config().set("user_code", platform::gbk(a.user_code));
    config().set("user_id", std::to_string(1001));
    config().set("workserver_id", "1");
    config().set("set_year", "2024");
    config().set("ServerInfo@div", platform::gbk(a.division));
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
