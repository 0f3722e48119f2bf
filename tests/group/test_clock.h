// Simulated time for the pool thread and the UDP listener.
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/clock.h"
#include "platform/messages.h"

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

// Keeps what is posted with the simulated second it arrived in, and lets a test wait for it.
class WaitingTarget : public platform::MessageTarget {
  public:
    struct Got {
        int msg;
        std::unique_ptr<platform::Payload> payload;
        intptr_t lparam;
        int64_t at;
    };
    explicit WaitingTarget(platform::Clock* clock = nullptr) : clock_(clock) {}
    void post(int msg, std::unique_ptr<platform::Payload> p, intptr_t lparam) override {
        std::lock_guard lock(m_);
        got_.push_back({msg, std::move(p), lparam, clock_ ? clock_->now_seconds() : 0});
        cv_.notify_all();
    }
    intptr_t send(int msg, std::unique_ptr<platform::Payload> p, intptr_t lparam) override {
        post(msg, std::move(p), lparam);
        return 0;
    }
    int count(int msg) {
        std::lock_guard lock(m_);
        int n = 0;
        for (auto& g : got_) n += g.msg == msg;
        return n;
    }
    bool wait_count(int msg, int n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
            int c = 0;
            for (auto& g : got_) c += g.msg == msg;
            return c >= n;
        });
    }
    std::vector<Got> take() {
        std::lock_guard lock(m_);
        return std::exchange(got_, {});
    }

  private:
    platform::Clock* clock_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Got> got_;
};

}  // namespace grouptest
