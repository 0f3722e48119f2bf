// The main window's rules that need no window: its per-user settings and their defaults,
// where it opens, what the close box does, the tray texts, and the order of the quit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "shell/modules/module_calls.h"

namespace shell {

inline constexpr int min_window_width = 270;
inline constexpr int min_window_height = 325;

struct WindowPlace {
    int left = 5;
    int top = 20;
    int width = min_window_width;
    int height = min_window_height;
    bool operator==(const WindowPlace&) const = default;
};

// Stored position clamped to the screen, then grown to the minimum size; edges at or before
// the screen's start become 1.
WindowPlace clamp_place(WindowPlace stored, int screen_width, int screen_height);

// The per-user settings under the own user code ("<code>Config#left" and so on).
struct MainSettings {
    WindowPlace place;
    int close_setting = 1;  // 1 closing hides, 0 closing quits
    bool close_hint = true;
    std::string hotkey = "D";
    bool notify = true;  // desktop notifications for what arrives

    static MainSettings read(const std::string& user_code);
    // After the options module: the hot key and the close settings, from the same keys and
    // with the same defaults as at start.
    void reread_options(const std::string& user_code);
    // Rectangle, close setting and close hint as decimal texts.
    void store(const std::string& user_code) const;
    // The letter Ctrl+Alt goes with; 0 when there is none.
    char hotkey_letter() const { return hotkey.empty() ? 0 : hotkey[0]; }
};

// "显示/隐藏(&A)\tCtrl+Alt+" and the letter; "飞梭平台 " and the user name (GBK).
std::string tray_toggle_text(const std::string& hotkey);
std::string tray_tooltip(const std::string& user_name);

enum class CloseAction { nothing, hide, quit };

// The close box: without the hint the close setting decides; with it the close prompt module
// asks, and its answer is stored.
CloseAction close_box(MainSettings& settings, const std::string& user_code, ModuleCalls& modules);

// The steps of Quit that belong to the window and the application.
struct QuitSteps {
    std::function<void()> stop_polling;
    std::function<void()> store_settings;
    std::function<void()> remove_tray;
    std::function<void()> end;
};
// Every module is asked; when all agree their threads stop, the settings are stored and the
// store is saved (slot 85), the polling stops, the tray icon goes and the application ends.
// False when a module refused: nothing else happened.
bool quit(ModuleCalls& modules, const QuitSteps& steps);

// Logged in elsewhere / forced logout: the background work stops, the text is shown and the
// application ends without storing anything.
struct SessionEndSteps {
    std::function<void()> stop_group_listener;
    std::function<void()> stop_polling;
    std::function<void()> end;
};
std::string logged_in_elsewhere_text(const std::string& address);
void end_session(ModuleCalls& modules, const SessionEndSteps& steps, const std::string& text);

}  // namespace shell
