#include "shell/main/main_settings.h"

#include <algorithm>

#include "platform/prompts.h"
#include "platform/text.h"
#include "sdk/qzmodule.h"
#include "shell/services.h"

namespace shell {
namespace {

int read_int(const std::string& key, int fallback) {
    return service<qz_config_get_int_fn>(QZ_SLOT_CONFIG_GET_INT)(key.c_str(), fallback);
}

std::string read_text(const std::string& key, const char* fallback) {
    return config_get(key).value_or(fallback);
}

}  // namespace

WindowPlace clamp_place(WindowPlace p, int screen_width, int screen_height) {
    p.left = std::min(p.left, screen_width - p.width);
    p.top = std::min(p.top, screen_height - p.height);
    p.width = std::max(p.width, min_window_width);
    p.height = std::max(p.height, min_window_height);
    if (p.left <= 0) p.left = 1;
    if (p.top <= 0) p.top = 1;
    return p;
}

MainSettings MainSettings::read(const std::string& code) {
    MainSettings s;
    s.place.left = read_int(code + "Config#left", 5);
    s.place.top = read_int(code + "Config#top", 20);
    s.place.width = read_int(code + "Config#width", min_window_width);
    s.place.height = read_int(code + "Config#height", min_window_height);
    s.reread_options(code);
    return s;
}

void MainSettings::reread_options(const std::string& code) {
    close_setting = read_int(code + "Config#closeset", 1);
    close_hint = read_int(code + "Config#closehint", 1) != 0;
    hotkey = read_text(code + "Config#hotkey", "D");
    notify = read_int(code + QZ_OPTION_NOTIFY, 1) != 0;
}

void MainSettings::store(const std::string& code) const {
    config_set(code + "Config#left", std::to_string(place.left));
    config_set(code + "Config#top", std::to_string(place.top));
    config_set(code + "Config#width", std::to_string(place.width));
    config_set(code + "Config#height", std::to_string(place.height));
    config_set(code + "Config#closeset", std::to_string(close_setting));
    config_set(code + "Config#closehint", close_hint ? "1" : "0");
}

std::string tray_toggle_text(const std::string& hotkey) {
    return platform::gbk("显示/隐藏(&A)\tCtrl+Alt+") + hotkey;
}

std::string tray_tooltip(const std::string& user_name) {
    return platform::gbk("飞梭平台 ") + user_name;
}

CloseAction close_box(MainSettings& s, const std::string& code, ModuleCalls& modules) {
    if (!s.close_hint) {
        if (s.close_setting == 1) return CloseAction::hide;
        if (s.close_setting == 0) return CloseAction::quit;
        return CloseAction::nothing;
    }
    qz_close_prompt_record r{0, s.close_setting, 1};
    modules.run(module_close_prompt, 0, reinterpret_cast<intptr_t>(&r));
    if (r.result != 1) return CloseAction::nothing;
    s.close_hint = r.hint > 0;
    config_set(code + "Config#closehint", s.close_hint ? "1" : "0");
    if (r.choice == 1) {
        config_set(code + "Config#closeset", "0");
        s.close_setting = 0;
        return CloseAction::quit;
    }
    config_set(code + "Config#closeset", "1");
    s.close_setting = 1;
    return CloseAction::hide;
}

bool quit(ModuleCalls& modules, const QuitSteps& steps) {
    if (!modules.all_can_quit()) return false;
    modules.stop_all();
    // Saved while the session lives: stopping the polling ends it on the server, and the
    // server-kept settings are written through connections attached to it.
    if (steps.store_settings) steps.store_settings();
    service<qz_config_save_fn>(QZ_SLOT_CONFIG_SAVE)();
    if (steps.stop_polling) steps.stop_polling();
    if (steps.remove_tray) steps.remove_tray();
    if (steps.end) steps.end();
    return true;
}

std::string logged_in_elsewhere_text(const std::string& address) {
    return platform::gbk("您的账号在ip为") + address + platform::gbk("的机器上登陆！");
}

void end_session(ModuleCalls& modules, const SessionEndSteps& steps, const std::string& text) {
    if (steps.stop_group_listener) steps.stop_group_listener();
    modules.stop_all();
    if (steps.stop_polling) steps.stop_polling();
    platform::prompts().message_box({text, platform::gbk("提示"), platform::Icon::warning});
    if (steps.end) steps.end();
}

}  // namespace shell
