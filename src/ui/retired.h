// Windows that have gone from the person's view while their background work ends.
//
// A window is never destroyed while its workers run or while a modal call (a message box, a
// chooser, a dialog, a menu) is open: the handler that opened it may still hold the window.
// retire() hides the window at once, and deletes it later, on the UI thread, once its work
// has finished and no modal call is open.
#pragma once

#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>

namespace ui {

// Takes ownership of w. finished answers whether its work has ended; the caller has already
// asked the work to stop (StopScope::stop).
void retire(std::unique_ptr<QWidget> w, std::function<bool()> finished);
// Retired windows not yet deleted.
size_t retired_windows();
// At the very end, with the UI thread no longer serving workers: waits up to limit for the
// retired windows' work, then deletes them all.
void end_retired(std::chrono::milliseconds limit);

}  // namespace ui
