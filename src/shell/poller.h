// The polling thread and its light stand-in, the keep-alive thread. After login the session
// connection belongs to one of them: it asks the work server for waiting notices every
// "getmsgtime" seconds and turns each into a window message.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/stop_scope.h"

#include "platform/clock.h"
#include "platform/messages.h"
#include "wsclient/messages.h"

namespace wsclient {
class WorkConnection;
}

namespace shell {

// The quit message a thread posts to the main window when the session is over.
constexpr int msg_quit = 0x0012;

// The server's clock as the last poll reply gave it (seconds since 1970); 0 before.
int32_t server_time();

struct PollWindows {
    platform::MessageTarget* main_window = nullptr;
    platform::MessageTarget* notice_window = nullptr;
    // A friend's presence; whoever installs it runs the update on the UI thread.
    std::function<void(const wsclient::PresenceNotice&)> presence;
    // Stops the main window's background work before a fatal error is shown.
    std::function<void()> stop_background;
};

class Poller {
  public:
    enum class Kind { poll, keep_alive };

    Poller(wsclient::WorkConnection& session, PollWindows windows,
           platform::Clock& clock = platform::system_clock());
    ~Poller();  // stop()
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    void start(Kind kind = Kind::poll);
    // Sets the stop flag, shuts the session socket down so a waiting receive returns, stops
    // the thread's scope so that a box it shows answers at once, and joins. pump, when given,
    // runs while waiting.
    void stop(const std::function<void()>& pump = {});

    bool stop_requested() const { return stop_.load(); }
    // True once the thread has ended by itself or been stopped.
    bool finished() const { return finished_.load(); }
    // Waits until the thread has ended by itself (tests).
    void wait_finished();

  private:
    void run(Kind kind);
    void poll_loop();
    void keep_alive_loop();
    void handle(wsclient::PollReply& reply);
    void new_file(const wsclient::NewFileNotice& n);
    void post_quit();

    wsclient::WorkConnection& session_;
    PollWindows windows_;
    platform::Clock& clock_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{true};
    std::mutex mutex_;
    std::condition_variable finished_cv_;
    std::shared_ptr<platform::StopScope> scope_ = std::make_shared<platform::StopScope>();
    std::thread thread_;
};

}  // namespace shell
