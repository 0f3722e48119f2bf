#include "platform/qt/ui_thread.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <vector>

#include "platform/stop_scope.h"

namespace platform::qt {
namespace {

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
bool shutting_down_flag = false;
std::vector<std::weak_ptr<detail::Pending>>& waiting() {
    static std::vector<std::weak_ptr<detail::Pending>> w;
    return w;
}

void finish(detail::Pending& p, bool abandoned) {
    {
        std::lock_guard g(p.mutex);
        // The first outcome stands: if shutdown starts inside a running closure, its waiter is
        // released as abandoned and the later finish(..., false) changes nothing.
        if (p.done) return;
        p.done = true;
        p.abandoned = abandoned;
    }
    p.done_cv.notify_all();
}

}  // namespace

bool on_ui_thread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void begin_ui_shutdown() {
    std::vector<std::weak_ptr<detail::Pending>> released;
    {
        // Setting the flag and taking the list under one lock leaves no gap: a request is either
        // listed before and released below, or comes after and is refused by run_and_wait.
        std::lock_guard g(registry_mutex());
        shutting_down_flag = true;
        released.swap(waiting());
    }
    for (auto& w : released)
        if (auto p = w.lock()) finish(*p, true);
}

void reset_ui_shutdown() {
    std::lock_guard g(registry_mutex());
    shutting_down_flag = false;
}

bool ui_shutting_down() {
    std::lock_guard g(registry_mutex());
    return shutting_down_flag;
}

size_t waiting_ui_requests() {
    std::lock_guard g(registry_mutex());
    size_t n = 0;
    for (auto& w : waiting())
        if (auto p = w.lock()) {
            std::lock_guard pg(p->mutex);
            n += !p->done;
        }
    return n;
}

namespace detail {

bool run_and_wait(const std::shared_ptr<Pending>& pending, std::function<void()> run) {
    auto* app = QCoreApplication::instance();
    if (!app || stop_requested()) return false;
    // The window this worker works for may go first: its question then answers by default.
    OnStop released([pending] { finish(*pending, true); });
    {
        std::lock_guard g(registry_mutex());
        if (shutting_down_flag) return false;
        auto& w = waiting();
        std::erase_if(w, [](const std::weak_ptr<Pending>& p) { return p.expired(); });
        w.push_back(pending);
    }
    QMetaObject::invokeMethod(
        app,
        [pending, run = std::move(run)] {
            {
                std::lock_guard g(pending->mutex);
                if (pending->done) return;  // abandoned while queued
            }
            if (!ui_shutting_down()) run();
            finish(*pending, false);
        },
        Qt::QueuedConnection);
    std::unique_lock lock(pending->mutex);
    pending->done_cv.wait(lock, [&] { return pending->done; });
    return !pending->abandoned;
}

}  // namespace detail

void post_to_ui(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (!app || ui_shutting_down()) return;
    QMetaObject::invokeMethod(
        app,
        [fn = std::move(fn)] {
            // Checked again because shutdown can begin while the call is queued.
            if (!ui_shutting_down()) fn();
        },
        Qt::QueuedConnection);
}

}  // namespace platform::qt
