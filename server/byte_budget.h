// How many bytes of client input one holder (a session, a client address) may keep buffered
// at once. Readers take before they grow a buffer and give back when they let it go.
#pragma once

#include <atomic>
#include <cstddef>

namespace qzserver {

class ByteBudget {
  public:
    explicit ByteBudget(size_t limit) : limit_(limit) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    // False, taking nothing, when n more bytes would pass the limit.
    bool take(size_t n) {
        size_t held = held_.load();
        do {
            if (n > limit_ - held) return false;
        } while (!held_.compare_exchange_weak(held, held + n));
        return true;
    }
    void give(size_t n) { held_ -= n; }
    size_t held() const { return held_.load(); }
    size_t limit() const { return limit_; }

  private:
    const size_t limit_;
    std::atomic<size_t> held_{0};
};

}  // namespace qzserver
