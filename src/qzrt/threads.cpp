/*
 * Runs a subclass's run() on its own thread and supplies the locks and the signal that threads
 * share. start() launches entry(), which calls run() and turns its outcome into an exit code;
 * stop() raises the flag that run() polls, then joins. An auto-delete object is freed by entry()
 * instead, so its creator must not touch it after start().
 */
#include "qzrt/threads.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "qzrt/errors.h"
#include "qzrt/log.h"

namespace qzrt {

IThread::IThread(std::string name, bool auto_delete)
    : name_(std::move(name)), auto_delete_(auto_delete) {}

IThread::~IThread() {
    // An exception leaving a destructor would end the process, so a failed stop is logged instead.
    try {
        stop();
    } catch (const std::exception& e) {
        log_dispatcher::instance().write_exception(2, e);
    }
}

void IThread::start() {
    if (has_handle_) throw std::runtime_error("IThread.start():alread running");
    // The state is set before the thread exists, since run() may read stopping() at once.
    stopping_ = false;
    exit_code_ = 0;
    has_handle_ = true;
    // Read before the thread runs: an auto-delete thread may free this object at once.
    const bool auto_delete = auto_delete_;
    try {
        std::thread t(&IThread::entry, this);
        if (auto_delete) {
            // The thread owns the object from here on; it may already be gone.
            t.detach();
            return;
        }
        handle_ = std::move(t);
    } catch (const std::system_error& e) {
        has_handle_ = false;
        stopping_ = true;
        throw bad_call("IThread.start.CreateThread", e.code().value());
    }
}

void IThread::stop() {
    if (!has_handle_) return;
    stopping_ = true;
    // An auto-delete thread was detached, so there is nothing to join; its own delete passes
    // through here too.
    if (!auto_delete_ && handle_.joinable()) {
        try {
            handle_.join();
        } catch (const std::system_error& e) {
            // Joining from the thread itself lands here.
            throw bad_call("IThread.stop.WaitForSingleObject", e.code().value());
        }
    }
    // A failed join throws before this line, so start() keeps refusing; replacing a joinable
    // std::thread would end the process.
    has_handle_ = false;
}

// Must run on the thread being reported, because gettid identifies its caller, as in "worker(4711)
// start".
void IThread::report(const char* what) {
    log_dispatcher::instance().write(
        8, "thread_status",
        name_ + "(" + std::to_string(static_cast<long>(::syscall(SYS_gettid))) + ") " + what);
}

void IThread::entry(IThread* self) {
    const bool auto_delete = self->auto_delete_;
    try {
        self->report("start");
        self->run();
        self->report("stop");
        if (auto_delete) {
            delete self;
            return;
        }
        self->exit_code_ = 0;
        return;
    } catch (const std::exception& e) {
        log_dispatcher::instance().write_exception(2, e);
    } catch (...) {
        log_dispatcher::instance().write(2, "unknown", "exception of unknown type");
    }
    // A failed auto-delete thread still owns its object; nobody else can free it.
    if (auto_delete)
        delete self;
    else
        self->exit_code_ = -1;
}

mutex::mutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
    if (rc != 0) throw bad_call("mutex.mutex.pthread_mutex_init", rc);
}

mutex::~mutex() {
    pthread_mutex_destroy(&m_);
}

void mutex::lock() {
    int rc = pthread_mutex_lock(&m_);
    if (rc != 0) throw bad_call("mutex.try_lock.WaitForSingleObject", rc);
}

bool mutex::try_lock() {
    int rc = pthread_mutex_trylock(&m_);
    if (rc == 0) return true;
    // Another thread holds it; the owner itself would succeed and owe one more unlock().
    if (rc == EBUSY) return false;
    throw bad_call("mutex.try_lock.WaitForSingleObject", rc);
}

void mutex::unlock() {
    // A recursive mutex reports EPERM when the caller does not hold it.
    int rc = pthread_mutex_unlock(&m_);
    if (rc != 0) throw bad_call("mutex.try_lock.unlock", rc);
}

unique_lock::unique_lock(qzrt::mutex& m) : m_(m) {
    lock();
}

unique_lock::~unique_lock() {
    if (!owns_) return;
    try {
        m_.unlock();
    } catch (...) {
    }
}

void unique_lock::lock() {
    if (owns_) throw std::runtime_error("unique_lock.lock():alread locked");
    m_.lock();
    owns_ = true;
}

void condition::wait(unique_lock& lock) {
    try {
        std::unique_lock<std::mutex> g(m_);
        // Released once only: a caller that had locked twice would keep other threads out during
        // the wait.
        lock.mutex().unlock();
        // The predicate absorbs spurious wake-ups and lets an earlier signal return at once. Two
        // notify() calls before a wait set the same flag, so they release one wait.
        cv_.wait(g, [this] { return pending_; });
        pending_ = false;
    } catch (const std::system_error& e) {
        throw bad_call("condition.wait", e.code().value());
    }
    // m_ is free again by now; holding it here could deadlock with a thread that calls notify()
    // while owning the caller's mutex.
    lock.mutex().lock();
}

void condition::notify() {
    {
        std::lock_guard<std::mutex> g(m_);
        pending_ = true;
    }
    cv_.notify_one();
}

}  // namespace qzrt
