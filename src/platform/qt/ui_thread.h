// Running work on the user-interface thread from any thread.
//
// A worker that needs a window (a message box, a progress window) hands the work to the UI
// thread and waits for it. Once the UI thread has begun shutting down it no longer serves
// such requests: waiting workers and later callers get their fallback at once, so no worker
// and the UI thread ever wait on each other. The same holds for a worker whose stop scope
// (platform/stop_scope.h) stops: its window has gone and nobody will answer for it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform::qt {

bool on_ui_thread();

// Called on the UI thread before it stops processing events; releases every waiting worker.
void begin_ui_shutdown();
// Serves requests again (a new QApplication in tests).
void reset_ui_shutdown();
bool ui_shutting_down();
// Workers waiting for the UI thread now.
size_t waiting_ui_requests();

namespace detail {
struct Pending {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;
};
// Queues run on the UI thread and waits until it ran or was abandoned. False when abandoned
// (or when there is no application to run it).
bool run_and_wait(const std::shared_ptr<Pending>& pending, std::function<void()> run);
}  // namespace detail

// fn() on the UI thread (directly when already there); fallback when the UI thread is
// shutting down or there is no application.
template <class R>
R call_on_ui(std::function<R()> fn, R fallback) {
    if (on_ui_thread()) return ui_shutting_down() ? fallback : fn();
    auto pending = std::make_shared<detail::Pending>();
    auto result = std::make_shared<std::optional<R>>();
    bool ran = detail::run_and_wait(pending, [fn = std::move(fn), result] { *result = fn(); });
    return ran && result->has_value() ? std::move(**result) : fallback;
}

// Queues fn() on the UI thread without waiting (dropped after shutdown began).
void post_to_ui(std::function<void()> fn);

}  // namespace platform::qt
