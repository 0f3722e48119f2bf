// Around the client in tests: a program folder of its own (conf.ini, the key file, the user's
// settings below it), the core's service table, and prompts that record instead of showing.
#pragma once

#include <cstdlib>
#include <string>

#include "client_env.h"
#include "peers.h"
#include "platform/text.h"
#include "wsclient/connection.h"
#include "wsclient/crypto.h"
#include "wsclient/query.h"
#include "wsclient/services.h"

namespace testsupport {

// The client environment as the program sees it: the folder is the program folder and holds
// the user's settings, and the core's service table is installed.
class ProgramFolderEnv : public testsupport::ClientEnv {
  protected:
    void SetUp() override {
        ClientEnv::SetUp();
        if (HasFatalFailure()) return;
        ::setenv("QZ_APPDIR", dir.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        wsclient::install_services();
    }
    void TearDown() override {
        wsclient::reset_query_tables();
        ClientEnv::TearDown();
    }
    // The demo user with this code of peer logged in as this client's session, with the
    // division and user code noted in the settings.
    wsclient::WorkConnection& open_session_as(const qztest::Peer& peer, const std::string& code) {
        const auto& a = peer.account(code);
        auto& session = wsclient::new_session_connection(peer.host(), peer.port());
        session.open_session(platform::gbk(a.division), platform::gbk(a.user_code),
                             wsclient::stored_password_form(a.password));
        config().set("division", platform::gbk(a.division));
        config().set("user_code", platform::gbk(a.user_code));
        return session;
    }
};

// A password as the configuration stores it.
inline std::string stored_form(const std::string& password) {
    return wsclient::stored_password_form(password);
}

}  // namespace testsupport
