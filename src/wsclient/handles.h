// Integer handles for the objects callers and function modules hold: result sets, record
// sets, statements and batches. A handle is a positive or negative 32-bit number that is
// never 0 or -1, so -1 always reads as failure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace wsclient {

// The handle after counter: counter + 1 with wrap-around, stepping over -1 and 0.
constexpr int32_t next_handle(int32_t counter) {
    uint32_t n = static_cast<uint32_t>(counter) + 1;
    while (n == 0xFFFFFFFFu || n == 0) ++n;
    return static_cast<int32_t>(n);
}

// A map from handles to owned objects under one lock. Objects that leave the table (released,
// or replaced when the numbering wraps onto a live handle) are destroyed outside the lock, so
// a destructor may reach another table.
template <class T>
class HandleTable {
  public:
    int32_t insert(std::unique_ptr<T> object) {
        std::unique_ptr<T> replaced;
        int32_t h;
        {
            std::lock_guard g(mutex_);
            h = counter_ = next_handle(counter_);
            auto& slot = items_[h];
            replaced = std::exchange(slot, std::move(object));
        }
        return h;
    }

    // Removes and hands back the object; null when the handle is unknown.
    std::unique_ptr<T> take(int32_t h) {
        std::lock_guard g(mutex_);
        auto it = items_.find(h);
        if (it == items_.end()) return nullptr;
        auto object = std::move(it->second);
        items_.erase(it);
        return object;
    }

    // The object, or null. The pointer stays valid until the handle is released: callers
    // must not release a handle while another thread uses it.
    T* find(int32_t h) const {
        std::lock_guard g(mutex_);
        auto it = items_.find(h);
        return it == items_.end() ? nullptr : it->second.get();
    }

    void release(int32_t h) { take(h); }

    size_t size() const {
        std::lock_guard g(mutex_);
        return items_.size();
    }

    void clear() {
        std::map<int32_t, std::unique_ptr<T>> gone;
        {
            std::lock_guard g(mutex_);
            gone.swap(items_);
            counter_ = 0;
        }
    }

    // The table's lock, for callers that hold it across a whole exchange (recursive, so the
    // table's own calls still work under it).
    std::recursive_mutex& mutex() const { return mutex_; }

    // Where numbering continues; for tests of the wrap-around.
    void set_counter(int32_t c) {
        std::lock_guard g(mutex_);
        counter_ = c;
    }

  private:
    mutable std::recursive_mutex mutex_;
    std::map<int32_t, std::unique_ptr<T>> items_;
    int32_t counter_ = 0;
};

}  // namespace wsclient
