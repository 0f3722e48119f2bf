#include "shell/groups/group_session.h"

#include <charconv>

#include "group/thread_link.h"
#include "group/threads.h"
#include "wsclient/config_store.h"

namespace shell {
namespace {

template <class Thread>
void start_linked(std::vector<std::shared_ptr<group::ThreadLink>>& links,
                  platform::MessageTarget* window) {
    // Links of threads that are gone are dropped as new ones come.
    std::erase_if(links, [](auto& l) { return l.use_count() == 1; });
    auto link = std::make_shared<group::ThreadLink>(window);
    auto thread = std::make_unique<group::Linked<Thread>>(link);
    thread->start();
    // It owns itself once it runs.
    thread.release();
    links.push_back(std::move(link));
}

std::string session_value(const char* key) {
    auto* c = wsclient::current_config();
    return c ? c->get(key, "") : std::string();
}

}  // namespace

std::optional<int> listener_port(const std::string& text) {
    int port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

GroupSession::GroupSession(platform::MessageTarget* window, platform::MessageTarget* panel,
                           Starters starters)
    : window_(window), panel_(panel), starters_(std::move(starters)) {
    if (!starters_.login)
        starters_.login = [this] { start_linked<group::GroupLoginTh>(links_, window_); };
    if (!starters_.load_groups)
        starters_.load_groups = [this] { start_linked<group::CLoadGroupInfoTh>(links_, window_); };
    if (!starters_.listener)
        starters_.listener = [this](const std::string& host, int port) {
            auto bg = std::make_unique<group::BgServer>(window_, host, port);
            bg->start();
            return std::unique_ptr<qzrt::IThread>(std::move(bg));
        };
}

GroupSession::~GroupSession() {
    stop_listener();
    for (auto& link : links_) link->close(500);
}

void GroupSession::stop_listener() {
    listener_.reset();
}

bool GroupSession::handle(int msg, std::unique_ptr<platform::Payload>& payload, intptr_t lparam) {
    using namespace platform;
    switch (msg) {
        case msg_group_server_back:
            if (!reachable_) {
                reachable_ = true;
                panel_->post(msg, std::move(payload), lparam);
            }
            return true;
        case msg_group_server_silent:
            if (reachable_) {
                reachable_ = false;
                panel_->post(msg, std::move(payload), lparam);
            }
            return true;
        case msg_group_client_failed:
        case msg_group_notification:
            panel_->post(msg, std::move(payload), lparam);
            return true;
        case msg_group_address_stored:
            starters_.login();
            return true;
        case msg_group_login_done:
            panel_->send(msg, std::move(payload), lparam);
            starters_.load_groups();
            return true;
        case msg_group_relogin:
            if (reachable_) {
                stop_listener();
                panel_->send(msg_group_server_silent);
                reachable_ = false;
                starters_.login();
            }
            return true;
        case msg_group_list_loaded:
            panel_->send(msg, std::move(payload), lparam);
            if (!reachable_ && !listener_) {
                if (auto port = listener_port(session_value("groupserver_udpport")))
                    listener_ = starters_.listener(session_value("groupserver_ip"), *port);
            }
            return true;
        default:
            return false;
    }
}

}  // namespace shell
