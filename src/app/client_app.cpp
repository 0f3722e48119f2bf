#include "app/client_app.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>
#include <fstream>
#include <iterator>

#include "group/keys.h"
#include "group/thread_link.h"
#include "group/threads.h"
#include "platform/appdir.h"
#include "platform/prompts.h"
#include "platform/qt/ui_thread.h"
#include "platform/text.h"
#include "shell/modules/module_host.h"
#include "ui/chat/friend_chat.h"
#include "ui/login/login_dialog.h"
#include "ui/main/main_window.h"
#include "ui/modules/applications_page.h"
#include "ui/notice/notice_window.h"
#include "ui/retired.h"
#include "wsclient/config_store.h"
#include "wsclient/errors.h"

namespace app {
std::filesystem::path default_key_blob() {
    return std::filesystem::path(platform::program_folder()) / "resources" / "binary" / "292";
}

ClientApp::ClientApp() : ClientApp(Options{}) {}

ClientApp::ClientApp(Options options)
    : options_(std::move(options)), startup_(*this), lock_(options_.lock_path) {}

// main() has already called exit() by the time this runs, so Startup::shutdown() must bear a
// second call. The callbacks still reach this class, and its members are still alive, because its
// own destructor body is running.
ClientApp::~ClientApp() {
    exit(1);
}

bool ClientApp::start(std::vector<std::string> tokens) {
    platform::qt::reset_ui_shutdown();
    return startup_.run(std::move(tokens));
}

int ClientApp::exit(int loop_result) {
    // From here on a worker's box answers at once: nobody waits on this thread any more.
    platform::qt::begin_ui_shutdown();
    return startup_.shutdown(loop_result);
}

void ClientApp::run_module_windows() {
    bool shown = false;
    for (QWidget* w : QApplication::topLevelWidgets()) shown = shown || w->isVisible();
    if (!shown) return;
    // Closing the module's last window ends the loop, as the quit signal does.
    QApplication::setQuitOnLastWindowClosed(true);
    QApplication::exec();
    QApplication::setQuitOnLastWindowClosed(false);
}

bool ClientApp::another_copy_open() {
    return lock_.held_elsewhere();
}

bool ClientApp::claim_automatic_login() {
    return lock_.claim();
}

// The dialog is built on the first call and kept, so a repeated login shows the same object until
// end_login_dialog() or close_windows() destroys it.
bool ClientApp::run_login_dialog() {
    if (!login_)
        login_ = std::make_unique<ui::LoginDialog>(*wsclient::current_config(),
                                                   [this] { return another_copy_open(); });
    if (on_login_dialog) on_login_dialog(*login_);
    return login_->exec() == QDialog::Accepted;
}

void ClientApp::end_login_dialog() {
    login_.reset();
}

bool ClientApp::self_update_handover(std::vector<std::string>& tokens) {
    return update_.handle_update_switches(tokens) != 0;
}

void ClientApp::upload_client() {
    update_.upload_client();
}

// Zero from check_version() means success here, while a non-zero result from
// handle_update_switches() is what makes self_update_handover() true.
bool ClientApp::version_check() {
    return update_.check_version() == 0;
}

platform::MessageTarget* ClientApp::open_main_window() {
    ui::MainWindow::Parts parts;
    parts.modules = modules ? modules : &host_modules_;
    // No events served while it ends: its questions answer at once once it is stopped.
    parts.stop_polling = [this] { startup_.stop_polling(); };
    parts.end_application = [] { QCoreApplication::exit(0); };
    parts.chat_windows = ui::friend_chat_windows(
        *parts.modules,
        [this]() -> platform::MessageTarget* { return main_ ? &main_->messages() : nullptr; });
    parts.notice_window = [this]() -> platform::MessageTarget* {
        return notice_ ? &notice_->messages() : nullptr;
    };
    if (auto* host = shell::module_host()) {
        std::vector<shell::AppEntry> apps = host->apps();
        parts.applications_page = [apps](QWidget* parent) {
            return new ui::ApplicationsPage(apps, {}, parent);
        };
    }
    // Held by every copy with its main window open, whatever other copies do.
    lock_.acquire();
    main_ = std::make_unique<ui::MainWindow>(std::move(parts));
    shell::set_module_main_window(reinterpret_cast<intptr_t>(main_.get()));
    return &main_->messages();
}

shell::PollWindows ClientApp::poll_windows(platform::MessageTarget* main,
                                           platform::MessageTarget* notice) {
    shell::PollWindows w = StartupHost::poll_windows(main, notice);
    // The QPointer turns null when the window is destroyed, so a call still queued after
    // close_windows() does nothing. It is tested inside the queued lambda, on the thread that also
    // destroys the window.
    QPointer<ui::MainWindow> window(main_.get());
    // The polling thread hands a friend's presence to the UI thread.
    w.presence = [window](const wsclient::PresenceNotice& p) {
        QMetaObject::invokeMethod(qApp, [window, p] {
            if (window) window->set_state(p.server_id, p.division, p.user_id, p.state);
        });
    };
    w.stop_background = [window] {
        QMetaObject::invokeMethod(qApp, [window] {
            if (window) window->group_session().stop_listener();
        });
    };
    return w;
}

void ClientApp::show_main_window() {
    main_->show();
}

platform::MessageTarget* ClientApp::open_notice_window() {
    notice_ = std::make_unique<ui::NoticeWindow>();
    return &notice_->messages();
}

bool ClientApp::start_group_client(platform::MessageTarget* main_window) {
    std::filesystem::path blob = options_.key_blob.empty() ? default_key_blob() : options_.key_blob;
    std::ifstream in(blob, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened also reads as empty, so both cases return false before a key is
    // loaded or a thread started.
    if (bytes.empty()) return false;
    group::load_server_key(1, bytes.data(), bytes.size());
    group_link_ = std::make_shared<group::ThreadLink>(main_window);
    // The thread owns itself once it runs; until then a failed start frees it here.
    auto thread = std::make_unique<group::Linked<group::GetGroupAddrTh>>(group_link_);
    thread->start();
    thread.release();
    return true;
}

void ClientApp::end_group_client() {
    // Its wait for a retry ends within a tenth of a second; a request under way may take
    // longer, and the link keeps it away from the closed windows either way.
    if (group_link_) group_link_->close(2000);
    group_link_.reset();
}

void ClientApp::close_windows() {
    shell::set_module_main_window(0);
    // Retired windows' workers may still report to the main window: they end first. Nobody
    // answers for them any more, so their work has stopped or ends at once.
    ui::end_retired(std::chrono::seconds(1));
    main_.reset();
    // Group windows still moving files when the main window went were retired by it.
    ui::end_retired(std::chrono::seconds(1));
    notice_.reset();
    login_.reset();
    lock_.release();
}

}  // namespace app
