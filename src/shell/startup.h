// Start-up and shutdown in their fixed order. The application supplies the windows and the
// parts later work fills (self-update, main window, group client) through
// StartupHost; every decision between them is made here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/messages.h"
#include "shell/command_line.h"
#include "shell/poller.h"

namespace shell {

class StartupHost {
  public:
    virtual ~StartupHost() = default;

    // The remembered automatic login may go ahead: no other copy has its main window open,
    // and this copy now counts as one that has (checked and claimed in one step, so that two
    // copies starting together do not both log in silently).
    virtual bool claim_automatic_login() = 0;
    // Shows the login dialog modally (the same dialog for the whole login loop); true on OK,
    // after the dialog stored the values.
    virtual bool run_login_dialog() = 0;
    // The login loop is over: the dialog may go.
    virtual void end_login_dialog() = 0;

    // The self-update hand-over ("-u", "-r"), which takes its two tokens out; true when
    // start-up must end.
    virtual bool self_update_handover(std::vector<std::string>& tokens) = 0;
    // "_UpLoadApp": uploads this program as the new client version.
    virtual void upload_client() = 0;
    // The version check after login; false when start-up must end.
    virtual bool version_check() = 0;

    // Makes the main window, not shown yet; its message target lives until shutdown.
    virtual platform::MessageTarget* open_main_window() = 0;
    // Shows it, once the progress window is gone.
    virtual void show_main_window() = 0;
    // Makes the hidden new-file notice window.
    virtual platform::MessageTarget* open_notice_window() = 0;
    // What the polling thread tells besides window messages.
    virtual PollWindows poll_windows(platform::MessageTarget* main,
                                     platform::MessageTarget* notice);
    // Loads the group server's key and starts the group client's first thread. False (or a
    // throw) when it cannot start; start-up goes on either way.
    virtual bool start_group_client(platform::MessageTarget* main_window) = 0;

    // "_AutoLoad": the module ran; serves the windows it left open until the last one is
    // closed (returns at once when there are none).
    virtual void run_module_windows() {}

    // Shutdown steps that belong to the windows and the later parts.
    virtual void close_windows() = 0;
    virtual void end_group_client() {}
};

// Fills the service table, each library with the slots the table gives it.
void install_all_services();

class Startup {
  public:
    using Login = std::function<int(const std::string& ip, int port, const std::string& division,
                                    const std::string& user_code, const std::string& password)>;

    // login defaults to start_session.
    explicit Startup(StartupHost& host, Login login = {});
    ~Startup();

    // Start-up from the command line's tokens. True: the message loop runs; false: the
    // program ends (shutdown still runs).
    bool run(std::vector<std::string> tokens);

    // Stops the polling (or keep-alive) thread; pump keeps the UI serving while it ends.
    void stop_polling(const std::function<void()>& pump = {});
    // Shutdown in order; returns the exit code for the platform's own exit result.
    int shutdown(int platform_result, const std::function<void()>& pump = {});

    const std::vector<std::string>& arguments() const { return arguments_; }
    Poller* poller() { return poller_.get(); }
    platform::MessageTarget* main_window() const { return main_window_; }
    platform::MessageTarget* notice_window() const { return notice_window_; }

  private:
    // The steps of run(), in their order.
    bool log_in();  // the command line's login, else the login loop
    bool login_loop(bool forced);
    bool read_division();
    bool upload_or_check_version();  // "_UpLoadApp" ends start-up after the upload
    bool run_auto_load_module();     // a module from the command line: it alone runs
    bool load_applications();
    void open_windows();  // the main window, then the hidden notice window
    void start_poller(Poller::Kind kind);
    void apply_logout_type();  // the stored logout type 1 opens the file manager
    void start_group_client();

    StartupHost& host_;
    Login login_;
    std::vector<std::string> arguments_;
    platform::MessageTarget* main_window_ = nullptr;
    platform::MessageTarget* notice_window_ = nullptr;
    std::unique_ptr<Poller> poller_;
    bool shut_down_ = false;
};

}  // namespace shell
