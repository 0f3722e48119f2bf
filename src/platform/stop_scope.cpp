/*
 * Keeps one current scope per thread and runs a scope's actions once, when it stops. The scope's
 * mutex is not recursive, so an action must not call its own scope's stop(), on_stop() or
 * forget().
 */
#include "platform/stop_scope.h"

#include <utility>
#include <vector>

namespace platform {
namespace {

thread_local std::shared_ptr<StopScope> current;

}  // namespace

void StopScope::stop() {
    std::lock_guard g(mutex_);
    if (stopped_.exchange(true)) return;
    // Under the lock: forget() must not return while its action runs.
    for (auto& [id, action] : actions_) action();
    actions_.clear();
}

uint64_t StopScope::on_stop(std::function<void()> action) {
    std::lock_guard g(mutex_);
    // Tested under the lock stop() holds, so no action slips in after the run unseen.
    if (stopped_.load()) {
        action();
        return 0;
    }
    const uint64_t id = next_++;
    actions_.emplace(id, std::move(action));
    return id;
}

void StopScope::forget(uint64_t id) {
    std::lock_guard g(mutex_);
    actions_.erase(id);
}

StopScope::Enter::Enter(std::shared_ptr<StopScope> scope)
    : previous_(std::exchange(current, std::move(scope))) {}

StopScope::Enter::~Enter() {
    current = std::move(previous_);
}

std::shared_ptr<StopScope> current_stop_scope() {
    return current;
}

bool stop_requested() {
    return current && current->stopped();
}

OnStop::OnStop(std::function<void()> action) : scope_(current) {
    if (scope_) id_ = scope_->on_stop(std::move(action));
}

OnStop::~OnStop() {
    // Id 0 marks an action that has already run, as real ids start at 1.
    if (scope_ && id_) scope_->forget(id_);
}

}  // namespace platform
