// A message target for tests of the threads that post to windows: it keeps what it receives,
// each message with a stamp (a clock's second, say), and lets a test wait for messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/messages.h"

namespace testsupport {

class WaitingTarget : public platform::MessageTarget {
  public:
    struct Received {
        int msg;
        std::unique_ptr<platform::Payload> payload;
        intptr_t lparam;
        int64_t stamp;
    };
    WaitingTarget() = default;
    explicit WaitingTarget(std::function<int64_t()> stamp) : stamp(std::move(stamp)) {}

    // Noted with every message.
    std::function<int64_t()> stamp = [] { return int64_t{0}; };

    void post(int msg, std::unique_ptr<platform::Payload> p, intptr_t l) override {
        {
            std::lock_guard g(mutex_);
            received_.push_back({msg, std::move(p), l, stamp()});
        }
        cv_.notify_all();
    }
    intptr_t send(int msg, std::unique_ptr<platform::Payload> p, intptr_t l) override {
        post(msg, std::move(p), l);
        return 0;
    }
    // Waits (generously) until count messages numbered msg arrived.
    bool wait_for(int msg, size_t count = 1) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30),
                            [&] { return count_locked(msg) >= count; });
    }
    size_t count(int msg) {
        std::lock_guard g(mutex_);
        return count_locked(msg);
    }
    std::vector<int> numbers() {
        std::lock_guard g(mutex_);
        std::vector<int> out;
        for (auto& r : received_) out.push_back(r.msg);
        return out;
    }
    template <class T>
    const T* payload(size_t index) {
        std::lock_guard g(mutex_);
        if (index >= received_.size()) return nullptr;
        auto* p = dynamic_cast<platform::PayloadOf<T>*>(received_[index].payload.get());
        return p ? &p->value : nullptr;
    }
    int64_t stamp_of(size_t index) {
        std::lock_guard g(mutex_);
        return index < received_.size() ? received_[index].stamp : -1;
    }
    intptr_t lparam(size_t index) {
        std::lock_guard g(mutex_);
        return index < received_.size() ? received_[index].lparam : -1;
    }
    // Takes everything received so far.
    std::vector<Received> take() {
        std::lock_guard g(mutex_);
        return std::exchange(received_, {});
    }

  private:
    size_t count_locked(int msg) {
        size_t n = 0;
        for (auto& r : received_) n += r.msg == msg;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> received_;
};

}  // namespace testsupport
