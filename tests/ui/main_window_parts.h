// What a test's main window is made of, so that each test names only what it looks at.
#pragma once

#include <QSize>
#include <memory>

#include "shell/modules/module_calls.h"
#include "ui/chat/friend_chat.h"
#include "ui/main/main_window.h"

namespace uitest {

// The modules, a tray, a 1920×1080 screen, no polling to stop, and an end of the
// application that is counted in ended when it is given.
inline ui::MainWindow::Parts test_window_parts(shell::ModuleCalls& modules, int* ended = nullptr) {
    ui::MainWindow::Parts parts;
    parts.modules = &modules;
    parts.end_application = [ended] {
        if (ended) ++*ended;
    };
    parts.stop_polling = [] {};
    parts.tray_available = [] { return true; };
    parts.screen_size = [] { return QSize(1920, 1080); };
    return parts;
}

// Friends' chat windows that report to the test's main window while there is one.
inline ui::ChatWindowFactory chats_reporting_to(shell::ModuleCalls& modules,
                                                const std::unique_ptr<ui::MainWindow>& window) {
    return ui::friend_chat_windows(modules, [&window]() -> platform::MessageTarget* {
        return window ? &window->messages() : nullptr;
    });
}

}  // namespace uitest
