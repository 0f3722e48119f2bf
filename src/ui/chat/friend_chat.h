// The conversation windows of the main window's friends.
#pragma once

#include <functional>

#include "platform/messages.h"
#include "shell/modules/module_calls.h"
#include "ui/chat/chat_seam.h"

namespace ui {

// Makes a friend's ChatWindow: it talks to that friend, runs modules through modules and tells
// the main window (when main_window gives one) of files sent and received. The friend and
// modules outlive the window; the main window's chat windows go before it does.
ChatWindowFactory friend_chat_windows(shell::ModuleCalls& modules,
                                      std::function<platform::MessageTarget*()> main_window);

}  // namespace ui
