/*
 * Gives UI tests a private X display and moves the pointer on it. XDesktop::start() makes a
 * temporary folder, launches Xvfb, learns its display number through a pipe, then launches openbox
 * there and waits until it announces itself; stop() undoes this in reverse. Both children write to
 * one log, whose text goes into the error when either fails to come up. PointerScript::run() ticks
 * advance() from a timer, and the two share next_, running_ and where_. net_wm_state() and xdotool
 * find the display through $DISPLAY, so the caller must set it after start().
 */
#include "x_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

// Xlib last: its macros clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern "C" char** environ;

namespace uitest {
namespace {

// Starts argv with the environment of this process and extra on top, output into log; the
// child is killed when this process ends, even by a crash.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
            const std::string& log, int keep_fd = -1) {
    // The entries of extra go in first, and an inherited entry is dropped when extra has the same
    // key. The key keeps its '=', so "DISPLAY=:5" gives way to an extra "DISPLAY=:99" while
    // "DISPLAY_X=1" stays.
    std::vector<std::string> env = extra;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extra) replaced = replaced || x.rfind(key, 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    // These arrays point into argv and env, which must stay unchanged until execve. They are built
    // before the fork so that the child needs only plain system calls.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid != 0) {
        if (out >= 0) ::close(out);
        return pid;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, its death signal would never come; a changed
    // parent pid reveals that, and the child quits.
    if (::getppid() != parent) ::_exit(127);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    // Clears close-on-exec in the child alone, so this program inherits the descriptor and one
    // spawned without keep_fd does not.
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
}

std::string found(const char* program) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string p = std::string(dir) + "/" + program;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

// waitpid with WNOHANG gives 0 only while the child has not ended; its pid or -1 counts as not
// running.
bool running(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Blocks until the child has ended, then resets the pid to -1 so that a repeated stop() does
// nothing here.
void end(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

std::string read_log(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Whether the root window names a window manager that runs (EWMH's check window).
bool manager_present(Display* d) {
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int r = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                                     &format, &count, &after, &data);
    // A missing property also returns Success, but with a count of 0, so both tests are needed.
    const bool present = r == Success && count == 1;
    if (data) XFree(data);
    return present;
}

}  // namespace

std::string XDesktop::start() {
    const std::string xvfb = found("Xvfb"), openbox = found("openbox");
    if (xvfb.empty() || openbox.empty() || found("xdotool").empty())
        return "Xvfb, openbox and xdotool are needed (./run deps installs them)";
    char pattern[] = "/tmp/qzx-XXXXXX";
    if (!::mkdtemp(pattern)) return "no temporary folder";
    folder_ = pattern;
    const std::string log = folder_ + "/log";

    // The server takes the first free display number and writes it here once it listens.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return "no pipe";
    server_ = spawn({xvfb, "-displayfd", std::to_string(ready[1]), "-screen", "0", "1280x1024x24",
                     "-nolisten", "tcp"},
                    {}, log, ready[1]);
    ::close(ready[1]);
    std::string number;
    pollfd p{ready[0], POLLIN, 0};
    // Reads up to the newline: "99\n" makes display_ ":99". The parent's write end is already
    // closed, so a server that dies early ends the loop by end of file instead of the 30-second
    // timeout.
    while (::poll(&p, 1, 30000) == 1) {
        char c = 0;
        if (::read(ready[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(ready[0]);
    if (number.empty()) return "Xvfb did not start: " + read_log(log);
    display_ = ":" + number;

    // Fresh folders keep the user's own openbox settings and cache out of the tests.
    const std::string config = folder_ + "/config", cache = folder_ + "/cache";
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(cache);
    manager_ =
        spawn({openbox, "--sm-disable"},
              {"DISPLAY=" + display_, "XDG_CONFIG_HOME=" + config, "XDG_CACHE_HOME=" + cache}, log);
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) return "cannot open " + display_;
    QDeadlineTimer deadline(30000);
    bool up = false;
    // The property is checked first, so up holds the latest answer when the manager exits or time
    // runs out.
    while (!(up = manager_present(d)) && running(manager_) && !deadline.hasExpired())
        ::usleep(20000);
    XCloseDisplay(d);
    if (!up) return "openbox did not start: " + read_log(log);
    return {};
}

void XDesktop::stop() {
    // The manager is a client of the server, so it ends first.
    end(manager_);
    end(server_);
    if (!folder_.empty()) {
        // With an error code remove_all reports failure without throwing, which matters because
        // the destructor calls stop().
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        folder_.clear();
    }
}

QStringList net_wm_state(unsigned long window) {
    QStringList names;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return names;
    const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, window, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 32) {
        // Xlib hands out format 32 items as longs, even where a long has 64 bits, so they can be
        // read as Atoms.
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(d, atoms[i]);
            if (name) names << QString::fromLatin1(name);
            XFree(name);
        }
    }
    if (data) XFree(data);
    XCloseDisplay(d);
    return names;
}

bool PointerScript::run(int ms) {
    QDeadlineTimer deadline(ms);
    bool done = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!done && advance()) done = true;
    });
    timer.start(10);
    // A step may open a nested loop (a drag's) inside processEvents: the timer goes on there.
    while (!done && where_.isEmpty() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    timer.stop();
    // A process is left here only when the script stopped early; it gets up to five seconds to
    // finish before it is deleted.
    if (running_) {
        running_->waitForFinished(5000);
        delete running_;
        running_ = nullptr;
    }
    // Keeps an xdotool error already stored by advance(). next_ counts the steps started, so 3
    // reports "step 3" with the arguments of steps_[2].
    if (!done && where_.isEmpty())
        where_ = QStringLiteral("step %1 (%2) not reached in time")
                     .arg(next_)
                     .arg(next_ > 0 ? steps_[next_ - 1].xdotool.join(' ') : QString());
    return done;
}

// Does at most one thing per tick and never waits, so the event loop stays free. With two steps,
// next_ goes 0, 1, 2 as they start, and true comes once steps_[1] has ended and its condition
// holds. An empty script is done at once.
bool PointerScript::advance() {
    if (!where_.isEmpty()) return false;
    if (running_) {
        if (running_->state() != QProcess::NotRunning) return false;
        const bool ok = running_->exitStatus() == QProcess::NormalExit && running_->exitCode() == 0;
        const QString err = QString::fromLocal8Bit(running_->readAllStandardError());
        delete running_;
        running_ = nullptr;
        if (!ok) {
            where_ = QStringLiteral("xdotool %1 failed: %2")
                         .arg(steps_[next_ - 1].xdotool.join(' '), err);
            return false;
        }
    }
    // Asked again on each tick until it holds; running_ is null by then, so the process is not
    // examined twice.
    if (next_ > 0 && steps_[next_ - 1].reached && !steps_[next_ - 1].reached()) return false;
    if (next_ == steps_.size()) return true;
    running_ = new QProcess;
    running_->start(QStringLiteral("xdotool"), steps_[next_].xdotool);
    ++next_;
    return false;
}

QStringList screen_point(const QPoint& global) {
    return {QString::number(global.x()), QString::number(global.y())};
}

}  // namespace uitest
