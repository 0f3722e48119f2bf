// Where the main window hands a friend's conversation on. The one-to-one chat window fills
// this seam; until it exists, PendingChatWindow only lists what arrived, as plain text.
#pragma once

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "platform/qt/window_messages.h"
#include "shell/chat/chat_content.h"
#include "shell/main/friends.h"

class QListWidget;

namespace ui {

// wParam of 2026 from the main window to a chat window.
using IncomingChat = shell::ChatEntry;

class ChatWindowSeam : public QWidget {
  public:
    using QWidget::QWidget;
    virtual platform::MessageTarget& messages() = 0;
    // The friend's shown name changed.
    virtual void rename(const shell::Friend& f) = 0;
    // Files the person chose to send; false when they were not taken.
    virtual bool send_files(const std::vector<std::string>& paths) = 0;
    // Asks the window's background work to stop; nothing waits for it.
    virtual void stop_work() {}
    // The window's background work has ended: it can be deleted without waiting.
    virtual bool work_finished() { return true; }
};

class PendingChatWindow : public ChatWindowSeam {
  public:
    explicit PendingChatWindow(const shell::Friend& f);
    platform::MessageTarget& messages() override { return *messages_; }
    void rename(const shell::Friend& f) override;
    bool send_files(const std::vector<std::string>&) override { return false; }
    int received() const { return received_; }

  private:
    std::unique_ptr<platform::qt::WindowMessages> messages_;
    QListWidget* lines_;
    int received_ = 0;
};

// Makes the chat window of a friend (hidden). The window may keep the record after the friend
// has left the list.
using ChatWindowFactory =
    std::function<std::unique_ptr<ChatWindowSeam>(std::shared_ptr<const shell::Friend>)>;

}  // namespace ui
