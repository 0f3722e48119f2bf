// Simulated time for the pool thread and the UDP listener.
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/clock.h"

namespace grouptest {

// Sleeps wait until the test moves the time on; a wait for data polls the socket briefly for
// real and, when nothing came, counts as the whole wait in simulated time.
class ManualClock : public platform::Clock {
  public:
    int64_t now_ms() override {
        std::lock_guard lock(m_);
        return now_;
    }
    void sleep_ms(int ms) override {
        std::unique_lock lock(m_);
        ++sleeps_;
        cv_.notify_all();
        int64_t until = now_ + ms;
        cv_.wait(lock, [&] { return now_ >= until || released_; });
    }
    bool wait_readable(int socket, int ms) override {
        pollfd p{socket, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) return true;
        std::lock_guard lock(m_);
        now_ += ms;
        return false;
    }
    void advance(int ms) {
        std::lock_guard lock(m_);
        now_ += ms;
        cv_.notify_all();
    }
    long sleeps() {
        std::lock_guard lock(m_);
        return sleeps_;
    }
    // Waits (real time, bounded) until more than n sleeps began.
    bool wait_sleeps_above(long n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sleeps_ > n; });
    }
    // Lets every sleeper go, now and later (before the clock's owner goes away).
    void release_all() {
        std::lock_guard lock(m_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int64_t now_ = 1'000'000;
    long sleeps_ = 0;
    bool released_ = false;
};

}  // namespace grouptest
