/*
 * One mutex guards both the window pointer and the thread pointer, so a post either finishes
 * before close clears the window or is dropped, and detach is what wakes a waiting close.
 */
#include "group/thread_link.h"

#include <chrono>
#include <stdexcept>

namespace group {

void ThreadLink::post(int msg, std::unique_ptr<platform::Payload> payload, intptr_t lparam) {
    std::lock_guard lock(mutex_);
    if (window_) window_->post(msg, std::move(payload), lparam);
}

intptr_t ThreadLink::send(int, std::unique_ptr<platform::Payload>, intptr_t) {
    throw std::logic_error("ThreadLink: group threads post, they do not send");
}

bool ThreadLink::close(int wait_ms) {
    std::unique_lock lock(mutex_);
    window_ = nullptr;
    // The thread's destructor waits for this lock before it detaches, so it is alive here.
    if (thread_) thread_->stop();
    // Waiting releases the mutex, which lets detach in to clear thread_; with no thread attached
    // this returns true at once.
    return gone_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return !thread_; });
}

void ThreadLink::attach(qzrt::IThread* thread) {
    std::lock_guard lock(mutex_);
    thread_ = thread;
}

void ThreadLink::detach(qzrt::IThread* thread) {
    std::lock_guard lock(mutex_);
    if (thread_ == thread) thread_ = nullptr;
    gone_.notify_all();
}

}  // namespace group
