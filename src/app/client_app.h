// The application object: the windows of start-up and shutdown around shell::Startup.
#pragma once

#include <QObject>
#include <filesystem>
#include <memory>

#include "platform/qt/instance_lock.h"
#include "shell/modules/module_calls.h"
#include "shell/startup.h"
#include "shell/update/self_update.h"

namespace ui {
class LoginDialog;
class MainWindow;
class NoticeWindow;
}  // namespace ui

namespace group {
class ThreadLink;
}

namespace app {

class ClientApp : public shell::StartupHost {
  public:
    struct Options {
        std::string lock_path = platform::qt::InstanceLock::default_path();
        // The group server's key blob; empty: resources/binary/292 in the program folder.
        std::filesystem::path key_blob;
    };
    ClientApp();
    explicit ClientApp(Options options);
    ~ClientApp() override;

    // Start-up; true when the message loop should run.
    bool start(std::vector<std::string> tokens);
    // Shutdown after the message loop; returns the process exit code.
    int exit(int loop_result);

    shell::Startup& startup() { return startup_; }
    ui::LoginDialog* login_dialog() const { return login_.get(); }
    ui::MainWindow* main_window() const { return main_.get(); }
    ui::NoticeWindow* notice_window() const { return notice_.get(); }

    // Another copy has its main window open.
    bool another_copy_open();

    // StartupHost.
    bool claim_automatic_login() override;
    bool run_login_dialog() override;
    void end_login_dialog() override;
    bool self_update_handover(std::vector<std::string>& tokens) override;
    void upload_client() override;
    bool version_check() override;
    platform::MessageTarget* open_main_window() override;
    void show_main_window() override;
    platform::MessageTarget* open_notice_window() override;
    shell::PollWindows poll_windows(platform::MessageTarget* main,
                                    platform::MessageTarget* notice) override;
    bool start_group_client(platform::MessageTarget* main_window) override;
    void run_module_windows() override;
    void close_windows() override;
    void end_group_client() override;

    // Runs just before the login dialog is shown modally (tests script the dialog here).
    std::function<void(ui::LoginDialog&)> on_login_dialog;
    // How the main window reaches function modules; default: the current module host.
    shell::ModuleCalls* modules = nullptr;

  private:
    Options options_;
    shell::SelfUpdate update_;
    shell::Startup startup_;
    platform::qt::InstanceLock lock_;
    std::unique_ptr<ui::LoginDialog> login_;
    shell::HostModuleCalls host_modules_;
    std::unique_ptr<ui::MainWindow> main_;
    std::unique_ptr<ui::NoticeWindow> notice_;
    std::shared_ptr<group::ThreadLink> group_link_;
};

// The group server's key blob as the program folder holds it.
std::filesystem::path default_key_blob();

}  // namespace app
