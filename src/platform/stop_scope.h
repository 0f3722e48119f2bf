// Background work that a window can end without waiting for it.
//
// A worker thread enters the scope of the window it works for. When the window goes away it
// stops the scope: the work's loops see stopped(), blocking sockets registered with the scope
// are shut down so that their receive returns, and questions the worker asks the person are
// answered at once with their default. Nothing here waits for the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

class StopScope {
  public:
    // Stops once: runs every registered action, and every later one at once.
    void stop();
    bool stopped() const { return stopped_.load(); }

    // Runs action when the scope stops (at once when it has). The answer forgets it again;
    // after forget returns the action neither runs nor is running.
    uint64_t on_stop(std::function<void()> action);
    void forget(uint64_t id);

    // Makes scope the calling thread's until the object goes.
    class Enter {
      public:
        explicit Enter(std::shared_ptr<StopScope> scope);
        ~Enter();
        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;

      private:
        std::shared_ptr<StopScope> previous_;
    };

  private:
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::map<uint64_t, std::function<void()>> actions_;
    uint64_t next_ = 1;
};

// The calling thread's scope; null outside any.
std::shared_ptr<StopScope> current_stop_scope();
// The calling thread's scope has stopped.
bool stop_requested();

// Registers an action with the calling thread's scope for a block (nothing outside a scope).
class OnStop {
  public:
    explicit OnStop(std::function<void()> action);
    ~OnStop();
    OnStop(const OnStop&) = delete;
    OnStop& operator=(const OnStop&) = delete;

  private:
    std::shared_ptr<StopScope> scope_;
    uint64_t id_ = 0;
};

}  // namespace platform
