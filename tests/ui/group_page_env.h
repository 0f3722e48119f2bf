// Widgets against a real group server: users logged in to the work server and the group
// server, and the group server's pushes handed to a panel, or to a page as its chat window
// would.
#pragma once

#include "fake_modules.h"
#include "group/keys.h"
#include "group/operations.h"
#include "group/pool.h"
#include "group/requests.h"
#include "group/services.h"
#include "group/threads.h"
#include "peers.h"
#include "platform/qt/window_messages.h"
#include "shell/groups/group_events.h"
#include "ui/groups/group_list_panel.h"
#include "ui_env.h"

namespace uitest {

// Demo users of the work server logged in to a real group server too, and the group server's
// pushes for one of them at a time. Fixture is UiEnv or a fixture built on it.
template <class Fixture>
class WithGroupServer : public Fixture {
  protected:
    void SetUp() override {
        Fixture::SetUp();
        group::install_services();
        group::reset_state();  // another suite's group server may have left its key
        ASSERT_EQ(group::load_server_key_file(group_peer->data() / "292"), 0);
        this->config().set("groupserver_ip", "127.0.0.1");
        this->config().set("groupserver_port", std::to_string(group_peer->port()));
    }
    void TearDown() override {
        bg.reset();
        group::destroy_pool();
        group::reset_state();
        Fixture::TearDown();
    }
    // Logs a demo user in to the work server (a connection of its own) and the group server.
    group::UserRecord login(const std::string& code, std::string* session) {
        auto& a = net.work1->account(code);
        sessions.push_back(
            std::make_unique<wsclient::WorkConnection>(net.work1->host(), net.work1->port()));
        sessions.back()->open_session(a.division, platform::gbk(a.user_code),
                                      wsclient::stored_password_form(a.password));
        return join_group_server(a, session);
    }
    // The user as the session of this client (the file transfers open their connections
    // from it) and on the group server.
    group::UserRecord login_session(const std::string& code, std::string* session) {
        auto& a = net.work1->account(code);
        wsclient::new_session_connection(net.work1->host(), net.work1->port())
            .open_session(a.division, platform::gbk(a.user_code),
                          wsclient::stored_password_form(a.password));
        return join_group_server(a, session);
    }
    // This user's client now: its group session, and its listener posting to target.
    void listen_as(const std::string& session, platform::MessageTarget* target) {
        bg.reset();
        group::set_session_text(session);
        group::destroy_pool();
        bg = std::make_unique<group::BgServer>(target, "127.0.0.1", group_peer->udp_port());
        bg->start();
    }

    qztest::Network net = qztest::start_network();
    std::unique_ptr<qztest::Peer> group_peer = qztest::start_group_server(net);
    std::vector<std::unique_ptr<wsclient::WorkConnection>> sessions;
    std::unique_ptr<group::BgServer> bg;

  private:
    // The group server's login for a, who just logged in to the work server; the record it
    // knows a by.
    group::UserRecord join_group_server(const qztest::DemoAccount& a, std::string* session) {
        auto& cfg = this->config();
        EXPECT_TRUE(group::group_login(cfg.get("workserver_id", ""), a.division, "dn",
                                       cfg.get("user_id", ""), platform::gbk(a.user_code),
                                       platform::gbk(a.user_name)));
        *session = group::session_text();
        return {cfg.get_int("workserver_id", -1),
                a.division,
                "dn",
                cfg.get_int("user_id", -1),
                platform::gbk(a.user_code),
                platform::gbk(a.user_name)};
    }
};

// The group pages: the server's pushes reach a page as its chat window passes them on.
class GroupPageEnv : public WithGroupServer<UiEnv> {
  protected:
    void SetUp() override {
        WithGroupServer::SetUp();
        // The resource module is not loaded: its pictures are none, without a complaint.
        wsclient::install_service<qz_load_icon_fn>(
            QZ_SLOT_LOAD_ICON, [](uint16_t) -> const qz_bitmap* { return nullptr; });
    }
    // This user's client now; the server's pushes go to page as the chat window passes them.
    void become(const std::string& session, platform::MessageTarget* page) {
        to_page = page;
        listen_as(session, &relay);
    }

    qztest::FakeModules modules;
    platform::MessageTarget* to_page = nullptr;
    platform::qt::WindowMessages relay{
        [this](int msg, std::unique_ptr<platform::Payload> p, intptr_t) -> intptr_t {
            auto* map = dynamic_cast<group::NotificationPayload*>(p.get());
            if (msg != platform::msg_group_notification || !map || !to_page) return 0;
            if (auto push = shell::read_group_push(map->value))
                to_page->post(msg, std::make_unique<ui::GroupPushPayload>(std::move(*push)));
            return 0;
        }};
};

}  // namespace uitest
