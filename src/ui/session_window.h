// The window that stands in for the main window until it exists: who is logged in, what the
// polling thread reported, and Quit. It receives the main window's messages.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "platform/qt/window_messages.h"
#include "shell/module_host.h"

class QLabel;
class QListWidget;
class QTabWidget;

namespace ui {

class ApplicationsPage;

class SessionWindow : public QWidget {
  public:
    // quit runs when the person presses Quit or a thread posts the quit message.
    explicit SessionWindow(std::function<void()> quit);
    ~SessionWindow() override;

    platform::MessageTarget& messages() { return *messages_; }
    QListWidget* events() const { return events_; }
    QLabel* who() const { return who_; }
    // Message numbers received so far, in order.
    const std::vector<int>& received() const { return received_; }

    // Reads who is logged in from the configuration store.
    void show_session();
    // The user's applications in a tab of their own ("应用"), as the main window will.
    void show_applications(std::vector<shell::AppEntry> apps);
    ApplicationsPage* applications() const { return applications_; }

  protected:
    void closeEvent(QCloseEvent* e) override;

  private:
    intptr_t handle(int msg, std::unique_ptr<platform::Payload> payload, intptr_t lparam);
    void add_event(const QString& text);

    std::function<void()> quit_;
    std::unique_ptr<platform::qt::WindowMessages> messages_;
    QLabel* who_;
    QLabel* state_;
    QListWidget* events_;
    QTabWidget* tabs_;
    ApplicationsPage* applications_ = nullptr;
    std::vector<int> received_;
};

}  // namespace ui
