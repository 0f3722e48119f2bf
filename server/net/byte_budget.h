// How many bytes one holder (a session, a client address) may keep buffered at once: of its
// requests, and of the replies waiting for it to read them. Readers and writers take before
// they grow a buffer and give back when they let it go.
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

// Bytes one piece of work holds, taken from up to two budgets at once and given back to
// them when it goes.
class Charge {
  public:
    Charge(ByteBudget* first, ByteBudget* second) : budgets_{first, second} {}
    ~Charge() { give(held_); }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // False, taking nothing, when a budget has no room for n more.
    bool take(size_t n) {
        for (size_t i = 0; i < 2; ++i) {
            if (budgets_[i] && !budgets_[i]->take(n)) {
                for (size_t j = 0; j < i; ++j)
                    if (budgets_[j]) budgets_[j]->give(n);
                return false;
            }
        }
        held_ += n;
        return true;
    }
    void give(size_t n) {
        n = n < held_ ? n : held_;
        for (auto* b : budgets_)
            if (b) b->give(n);
        held_ -= n;
    }
    size_t held() const { return held_; }

  private:
    ByteBudget* budgets_[2];
    size_t held_ = 0;
};

}  // namespace qzserver
