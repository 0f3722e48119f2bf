// A desktop of the tests' own: Xvfb on a display number it picks free, a window manager on
// it, and the pointer driven by xdotool as a person's mouse would be. Both programs end with
// the test program, however it ends.
#pragma once

#include <sys/types.h>

#include <QPoint>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <string>
#include <vector>

namespace uitest {

class XDesktop {
  public:
    XDesktop() = default;
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;
    ~XDesktop() { stop(); }

    // Starts the server and the window manager; why not, or empty once both run.
    std::string start();
    void stop();
    // ":N", the display started.
    const std::string& display() const { return display_; }
    // A folder of its own, removed with the display.
    const std::string& folder() const { return folder_; }

  private:
    std::string folder_;
    std::string display_;
    pid_t server_ = -1;
    pid_t manager_ = -1;
};

// The names of the atoms in a window's _NET_WM_STATE on the display of $DISPLAY.
QStringList net_wm_state(unsigned long window);

// One step of a pointer script: the xdotool arguments, and what must hold before the next
// step starts (empty: nothing to wait for).
struct PointerStep {
    QStringList xdotool;
    std::function<bool()> reached;
};

// Runs the steps one after the other on the event loop, so that they also go on inside a
// nested loop (a drag's). Each step waits for its xdotool to end and then for its condition.
class PointerScript {
  public:
    explicit PointerScript(std::vector<PointerStep> steps) : steps_(std::move(steps)) {}
    // Whether every step ran and reached its condition within ms.
    bool run(int ms = 20000);
    // The step it stopped at, and why, for a failure's message.
    QString where() const { return where_; }

  private:
    bool advance();
    std::vector<PointerStep> steps_;
    size_t next_ = 0;
    QProcess* running_ = nullptr;
    QString where_;
};

// A point of the screen as xdotool's arguments.
QStringList screen_point(const QPoint& global);

}  // namespace uitest
