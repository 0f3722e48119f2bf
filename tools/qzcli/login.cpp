/*
 * Brings the client core up for one terminal run and takes it down again. Login installs the
 * prompts and a config store, then the service tables, resolves the host, and opens the session
 * with the division and user in GBK before loading the server's settings. Error boxes pass through
 * one shared prompts object, whose flag lets a caller learn that a service failed after it has
 * already told the user.
 */
#include "login.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <iostream>
#include <memory>

#include "group/pool.h"
#include "group/services.h"
#include "platform/prompts.h"
#include "platform/text.h"
#include "transfer/services.h"
#include "wsclient/config_store.h"
#include "wsclient/connection.h"
#include "wsclient/errors.h"
#include "wsclient/query.h"
#include "wsclient/services.h"
#include "wsclient/session.h"
#include "wsclient/settings.h"

namespace qzcli {
namespace {

// The terminal prompts, remembering whether a failure was reported.
class CliPrompts : public platform::TerminalPrompts {
  public:
    platform::Answer message_box(const platform::MessageBox& box) override {
        // Only the error icon sets the flag; other boxes leave an earlier error standing until it
        // is taken.
        if (box.icon == platform::Icon::error) error_shown = true;
        return TerminalPrompts::message_box(box);
    }
    bool error_shown = false;
};

CliPrompts& cli_prompts() {
    // Static, because the core keeps using the pointer after log_in returns.
    static CliPrompts p;
    return p;
}

// The dotted-decimal IPv4 address of host.
std::optional<std::string> ipv4_of(const std::string& host) {
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the sockaddr_in cast below valid. Only the
    // first address found is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    auto* a = reinterpret_cast<sockaddr_in*>(found->ai_addr);
    bool ok = ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) != nullptr;
    ::freeaddrinfo(found);
    if (!ok) return std::nullopt;
    return std::string(text);
}

}  // namespace

bool take_error_shown() {
    // Reading clears the flag, so a second call with no new error box between gives false.
    return std::exchange(cli_prompts().error_shown, false);
}

// A false return leaves the prompts and the store installed; log_out is what removes them.
bool log_in(const Options& options, std::string_view stored_password) {
    platform::install_prompts(&cli_prompts());
    wsclient::set_current_config(std::make_unique<wsclient::ConfigStore>());
    wsclient::ConfigStore& store = *wsclient::current_config();
    wsclient::install_server_settings(store);
    wsclient::install_services();
    transfer::install_services();
    group::install_services();

    std::optional<std::string> ip = ipv4_of(options.host);
    if (!ip) {
        std::cerr << "qzcli: cannot resolve " << options.host << "\n";
        return false;
    }
    std::string division, user;
    try {
        division = platform::gbk(options.division);
        user = platform::gbk(options.user);
    } catch (const platform::TextError&) {
        std::cerr << "qzcli: the division or user code cannot be written in GBK\n";
        return false;
    }
    try {
        // What the login dialog leaves behind; the server-side settings read the division.
        store.set("ServerInfo@div", division);
        store.set("user_code", user);
        store.set("division", division);
        wsclient::WorkConnection& session = wsclient::new_session_connection(*ip, options.port);
        // Held across both the login and the settings load, and released by unwinding before a
        // caught error is shown.
        wsclient::RequestLock lock(session);
        session.open_session(division, user, stored_password);
        wsclient::load_server(store, session);
    } catch (const wsclient::QZException& e) {
        wsclient::show(e);
        return false;
    }
    take_error_shown();  // a settings query the server refused is no reason to stop
    return true;
}

void log_out() {
    // The group commands' connections end before the session whose user they speak for.
    if (group::pool_exists()) group::destroy_pool();
    wsclient::reset_query_tables();
    wsclient::end_session_connection();
    wsclient::set_current_config(nullptr);
    // Removed last, so a box raised by the steps above still reaches the terminal.
    platform::install_prompts(nullptr);
}

}  // namespace qzcli
