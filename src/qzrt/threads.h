// Threads, recursive mutex, scope lock and a condition that remembers its signal.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace qzrt {

// Base of the library's threads. run() polls stopping() and returns soon after it turns true.
// A subclass must call stop() in its own destructor: by the time ~IThread runs, the subclass
// part that run() uses is already gone.
class IThread {
  public:
    IThread(std::string name, bool auto_delete);
    virtual ~IThread();
    IThread(const IThread&) = delete;
    IThread& operator=(const IThread&) = delete;

    void start();
    // Sets the stop flag; waits for the thread unless it is auto-delete.
    void stop();

    const std::string& name() const { return name_; }
    bool stopping() const { return stopping_.load(); }
    bool auto_delete() const { return auto_delete_; }
    bool started() const { return has_handle_; }
    // 0 after run() returned, -1 after it threw; meaningful once stop() has waited.
    int exit_code() const { return exit_code_.load(); }

  protected:
    virtual void run() = 0;

  private:
    static void entry(IThread* self);
    void report(const char* what);

    std::string name_;
    bool auto_delete_;
    std::atomic<bool> stopping_{true};
    std::atomic<int> exit_code_{0};
    bool has_handle_ = false;
    std::thread handle_;
};

// Recursive mutex: the owner may lock again and must unlock as often.
class mutex {
  public:
    mutex();
    ~mutex();
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

  private:
    pthread_mutex_t m_;
};

// Locks at construction, unlocks at destruction. There is no separate unlock.
class unique_lock {
  public:
    explicit unique_lock(qzrt::mutex& m);
    ~unique_lock();
    unique_lock(const unique_lock&) = delete;
    unique_lock& operator=(const unique_lock&) = delete;

    void lock();
    bool owns_lock() const { return owns_; }
    qzrt::mutex& mutex() const { return m_; }

  private:
    qzrt::mutex& m_;
    bool owns_ = false;
};

// Auto-reset event: a signal sent while nobody waits is kept for the next wait, and one
// signal releases one waiter. Waiters re-check their predicate after each return.
class condition {
  public:
    // Releases the lock's mutex once, waits for the signal, then takes the mutex back.
    void wait(unique_lock& lock);
    void notify();

  private:
    std::mutex m_;
    std::condition_variable_any cv_;
    bool pending_ = false;
};

}  // namespace qzrt
