// qzclient: the desktop client.
#include <sys/socket.h>
#include <unistd.h>
#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdlib>

#include "app/client_app.h"
#include "platform/qt/qt_prompts.h"
#include "platform/qt/translations.h"
#include "shell/command_line.h"
#include "shell/update/self_update.h"

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(signal_pipe[1], &c, 1);
}

// Window positions matter (the notice slides in at a corner): prefer X11 where it exists.
void choose_platform() {
    if (std::getenv("QT_QPA_PLATFORM")) return;
    if (std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "xcb", 0);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // The command line is read before anything else; credentials leave the visible copy,
    // and a hand-over's come through the pipe it left.
    std::vector<std::string> tokens = shell::split_command_line(argc, argv);
    if (size_t n = shell::tokens_with_credentials(tokens)) shell::wipe_command_line(argc, argv, n);
    shell::take_handed_login(tokens);

    choose_platform();
    QApplication qt_app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("QZMRSoft"));
    QApplication::setQuitOnLastWindowClosed(false);
    platform::qt::install_chinese_translations(qt_app);

    // Ctrl+C and SIGTERM end the program through the message loop.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) == 0) {
        auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &qt_app);
        QObject::connect(notifier, &QSocketNotifier::activated, &qt_app,
                         [] { QCoreApplication::exit(0); });
        std::signal(SIGTERM, on_signal);
        std::signal(SIGINT, on_signal);
    }

    platform::qt::QtPrompts prompts;
    platform::install_prompts(&prompts);
    int code;
    {
        app::ClientApp client;
        bool run = client.start(std::move(tokens));
        int loop = run ? QApplication::exec() : 1;
        code = client.exit(loop);
    }
    platform::install_prompts(nullptr);
    return code;
}
