// The main window's rules without a window: placement, the close box, the quit order and
// where each group message goes.
#include <gtest/gtest.h>

#include "fake_modules.h"
#include "qzrt/threads.h"
#include "sdk/qzmodule.h"
#include "shell/groups/group_session.h"
#include "shell/main/main_settings.h"
#include "shell_env.h"

using namespace shelltest;
using platform::gbk;
using shell::WindowPlace;

namespace {

// The position is clamped first, with the size as stored, and the size is raised to 270 by 325
// afterwards. On a 1920 by 1080 screen a left of 5000 with width 300 becomes 1920 - 300 = 1620,
// and a top of 5000 with height 400 becomes 680. In the last row the width is still 100 when
// clamped, so the left is 1820 and not 1650. The smallest position is 1, not 0.
TEST(MainPlacement, ClampsToTheScreenThenGrowsToTheMinimum) {
    struct Case {
        WindowPlace stored;
        WindowPlace expected;
    } cases[] = {
        {{5, 20, 100, 100}, {5, 20, 270, 325}},        // too small: the minimum
        {{5000, 20, 300, 400}, {1620, 20, 300, 400}},  // beyond the right edge
        {{5, 5000, 300, 400}, {5, 680, 300, 400}},     // below the bottom
        {{-40, 0, 300, 400}, {1, 1, 300, 400}},        // before the start
        {{5000, 20, 100, 100}, {1820, 20, 270, 325}},  // clamped with the stored width
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::clamp_place(c.stored, 1920, 1080), c.expected) << c.stored.left;
}

TEST(MainTexts, TrayMenuItemAndTooltip) {
    // The tab separates the item's text from its shortcut, and the hotkey setting supplies just
    // the last letter. The expected text goes through gbk because the functions return GBK while
    // the source literals are UTF-8.
    EXPECT_EQ(shell::tray_toggle_text("D"), gbk("显示/隐藏(&A)\tCtrl+Alt+D"));
    // The name is handed over in GBK already; a UTF-8 name would leave two encodings in one
    // tooltip.
    EXPECT_EQ(shell::tray_tooltip(gbk("张三")), gbk("飞梭平台 张三"));
    EXPECT_EQ(shell::logged_in_elsewhere_text("10.0.0.9"),
              gbk("您的账号在ip为10.0.0.9的机器上登陆！"));
}

class MainRules : public ShellEnv {};

TEST_F(MainRules, SettingsDefaultAndAreReadAgainAfterOptionsFromTheSameKeys) {
    shell::MainSettings s = shell::MainSettings::read("zs");
    // With nothing stored, the window opens at the minimum size that clamp_place enforces.
    EXPECT_EQ(s.place, (WindowPlace{5, 20, 270, 325}));
    EXPECT_EQ(s.close_setting, 1);
    EXPECT_TRUE(s.close_hint);
    EXPECT_EQ(s.hotkey, "D");
    // What an options module stores goes to the keys start-up reads.
    config().set("zsConfig#hotkey", "K");
    config().set("zsConfig#closehint", "0");
    // A decoy under a key that differs in one sign. Reading K afterwards shows that the # key is
    // the one used.
    config().set("zsConfig@hotkey", "Q");
    s.reread_options("zs");
    EXPECT_EQ(s.hotkey_letter(), 'K');
    EXPECT_FALSE(s.close_hint);
    EXPECT_EQ(s.close_setting, 1);  // none stored: closing hides
    // The place is changed in memory alone, so the values read back below can only have come from
    // store.
    s.place = {7, 8, 300, 400};
    s.store("zs");
    EXPECT_EQ(config().get("zsConfig#left", ""), "7");
    EXPECT_EQ(config().get("zsConfig#height", ""), "400");
    // The hint stays off because reread_options took the 0 into s; writing the start-up value here
    // would undo what the user chose.
    EXPECT_EQ(config().get("zsConfig#closehint", ""), "0");
}

TEST_F(MainRules, TheCloseBoxFollowsTheSettingOrThePrompt) {
    qztest::FakeModules modules;
    shell::MainSettings s;
    s.close_hint = false;
    // With the hint off the setting decides by itself: 1 hides, 0 quits, and a value outside
    // these, such as 2, does nothing. No module may be run on this path.
    for (auto [setting, action] :
         {std::pair{1, shell::CloseAction::hide}, std::pair{0, shell::CloseAction::quit},
          std::pair{2, shell::CloseAction::nothing}}) {
        s.close_setting = setting;
        EXPECT_EQ(shell::close_box(s, "zs", modules), action) << setting;
    }
    EXPECT_TRUE(modules.runs.empty());

    // With the hint the prompt decides: cancelled, then "quit and do not ask again".
    s.close_hint = true;
    s.close_setting = 1;
    // A copy of the record as it arrived, taken before the fake answers, so that the preset values
    // can be checked afterwards.
    qz_close_prompt_record seen{};
    int answer = 0;
    // Answer 0 returns the record untouched, which counts as cancelled. Answer 1 fills in quitting
    // without being asked again, answer 2 hiding. The lambda holds answer by reference, so each
    // call uses its current value.
    modules.work[shell::module_close_prompt] = [&](intptr_t, intptr_t b) {
        auto* r = reinterpret_cast<qz_close_prompt_record*>(b);
        seen = *r;
        if (answer == 1) *r = {1, 1, 0};
        if (answer == 2) *r = {1, 0, 1};
        return 0;
    };
    EXPECT_EQ(shell::close_box(s, "zs", modules), shell::CloseAction::nothing);
    EXPECT_EQ(seen.choice, 1);
    EXPECT_EQ(seen.hint, 1);
    answer = 1;
    EXPECT_EQ(shell::close_box(s, "zs", modules), shell::CloseAction::quit);
    EXPECT_EQ(config().get("zsConfig#closeset", ""), "0");
    EXPECT_EQ(config().get("zsConfig#closehint", ""), "0");
    EXPECT_FALSE(s.close_hint);
    // The previous answer switched the hint off; unless it is switched on again, close_box would
    // follow the setting and the prompt would not run.
    s.close_hint = true;
    answer = 2;
    EXPECT_EQ(shell::close_box(s, "zs", modules), shell::CloseAction::hide);
    EXPECT_EQ(config().get("zsConfig#closeset", ""), "1");
    EXPECT_EQ(s.close_setting, 1);
}

TEST_F(MainRules, QuitAsksTheModulesFirstAndStopsEverythingInOrder) {
    qztest::FakeModules modules;
    // The steps write into the same log that the fake modules use, so one vector gives the order
    // across modules and steps.
    std::vector<std::string>& log = modules.log;
    shell::QuitSteps steps{[&] { log.push_back("stop_polling"); }, [&] { log.push_back("store"); },
                           [&] { log.push_back("tray"); }, [&] { log.push_back("end"); }};
    modules.can_quit = false;
    EXPECT_FALSE(shell::quit(modules, steps));
    // A refusal ends the quit at once: nothing is stopped, stored or closed, and the program can
    // go on as before.
    EXPECT_EQ(log, std::vector<std::string>{"can_quit"});
    log.clear();
    modules.can_quit = true;
    // A changed setting gives the save something to write.
    config().set("Config@x", "1");
    bool saved_before_polling_stopped = false;
    // The step is replaced by one that looks at the config at the moment polling stops. Checked
    // after quit returned, the flag would not tell whether the save came before or after that.
    steps.stop_polling = [&] {
        log.push_back("stop_polling");
        saved_before_polling_stopped = config().local_saved();  // slot 85 ran
    };
    EXPECT_TRUE(shell::quit(modules, steps));
    EXPECT_EQ(log, (std::vector<std::string>{"can_quit", "stop_all", "store", "stop_polling",
                                             "tray", "end"}));
    EXPECT_TRUE(saved_before_polling_stopped);
}

// A thread that does nothing, standing for the listener.
struct IdleThread : qzrt::IThread {
    IdleThread() : IThread("BgServer", false) {}
    void run() override {}
};

TEST_F(MainRules, GroupMessagesStartTheirThreadsAndGoOnToThePanel) {
    platform::RecordingTarget window, panel;
    int logins = 0, loads = 0;
    std::vector<std::pair<std::string, int>> listeners;
    // The session gets its three effects as callbacks: log in, load the lists and make a listener.
    // Counting them shows what a message sets off without any server.
    shell::GroupSession session(&window, &panel,
                                {[&] { ++logins; }, [&] { ++loads; },
                                 [&](const std::string& host, int port) {
                                     listeners.push_back({host, port});
                                     return std::make_unique<IdleThread>();
                                 }});
    // A fresh payload is made for each message, as the session receives it by reference and may
    // take it.
    auto handle = [&](int msg) {
        std::unique_ptr<platform::Payload> p = platform::make_payload(msg);
        return session.handle(msg, p, 0);
    };
    // Gives the messages since the last call, with true for those sent. Each comparison below
    // therefore covers one stretch of the test.
    auto panel_got = [&] {
        std::vector<std::pair<int, bool>> out;
        for (auto& r : panel.take()) out.push_back({r.msg, r.sent});
        return out;
    };
    // A chat message is not for the session, and the false result tells the caller so.
    EXPECT_FALSE(handle(platform::msg_chat_message));
    handle(platform::msg_group_address_stored);
    EXPECT_EQ(logins, 1);
    handle(platform::msg_group_login_done);
    EXPECT_EQ(loads, 1);
    // One entry for two messages: storing the address starts a login without telling the panel,
    // while the finished login starts the loads and is passed on.
    EXPECT_EQ(panel_got(), (std::vector<std::pair<int, bool>>{{2128, true}}));

    config().set("groupserver_ip", "127.0.0.1");
    // 70000 is above 65535. The loaded list still has to reach the panel, which is why 2131 is
    // expected three times below although one listener is made.
    config().set("groupserver_udpport", "70000");  // no port: no listener
    handle(platform::msg_group_list_loaded);
    EXPECT_TRUE(listeners.empty());
    config().set("groupserver_udpport", "13101");
    handle(platform::msg_group_list_loaded);
    EXPECT_EQ(listeners, (std::vector<std::pair<std::string, int>>{{"127.0.0.1", 13101}}));
    handle(platform::msg_group_list_loaded);  // one listener only
    EXPECT_EQ(listeners.size(), 1u);
    EXPECT_EQ(panel_got(),
              (std::vector<std::pair<int, bool>>{{2131, true}, {2131, true}, {2131, true}}));

    // 2125 and 2129 count only while reachable, 2124 only while not.
    handle(platform::msg_group_server_silent);
    // The server has just gone silent, so this request is ignored and logins stays at 1. The same
    // message after the server is back raises it to 2, and also ends the listener and the
    // reachable state.
    handle(platform::msg_group_relogin);
    EXPECT_EQ(logins, 1);
    handle(platform::msg_group_server_back);
    handle(platform::msg_group_server_back);
    EXPECT_TRUE(session.reachable());
    handle(platform::msg_group_notification);
    handle(platform::msg_group_relogin);
    EXPECT_EQ(logins, 2);
    EXPECT_FALSE(session.listening());
    EXPECT_FALSE(session.reachable());
    EXPECT_EQ(panel_got(),
              (std::vector<std::pair<int, bool>>{{2124, false}, {2130, false}, {2125, true}}));
}

// The whole text must be a number from 1 to 65535, tried just outside both ends. Bad text gives
// nullopt rather than 0, so a caller cannot mistake it for a port.
TEST(GroupListenerPort, OnlyANumberInRange) {
    EXPECT_EQ(shell::listener_port("13101"), 13101);
    for (const char* bad : {"", "0", "65536", "12ab", "-1", " 5"})
        EXPECT_EQ(shell::listener_port(bad), std::nullopt) << bad;
}

}  // namespace
