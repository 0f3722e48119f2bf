// The client core logged in as start-up leaves it: a configuration store in a folder, the
// session connection, and the server-side settings loaded.
#pragma once

#include <memory>
#include <string>

#include "peers.h"
#include "wsclient/config_store.h"
#include "wsclient/connection.h"
#include "wsclient/crypto.h"
#include "wsclient/query.h"
#include "wsclient/session.h"
#include "wsclient/settings.h"

namespace servertest {

// Ends whatever session there was: handles, the session connection, the store.
inline void log_out_client() {
    wsclient::reset_query_tables();
    wsclient::end_session_connection();
    wsclient::set_current_config(nullptr);
}

inline void log_in_client(const qztest::Peer& peer, const std::string& user,
                          const std::string& dir) {
    log_out_client();
    wsclient::set_current_config(std::make_unique<wsclient::ConfigStore>(dir));
    auto& store = *wsclient::current_config();
    wsclient::install_server_settings(store);
    const auto& a = peer.account(user);
    store.set("ServerInfo@div", a.division);
    store.set("division", a.division);
    store.set("user_code", a.user_code);
    auto& session = wsclient::new_session_connection(peer.host(), peer.port());
    wsclient::RequestLock lock(session);
    session.open_session(a.division, a.user_code, wsclient::stored_password_form(a.password));
    wsclient::load_server(store, session);
}

}  // namespace servertest
