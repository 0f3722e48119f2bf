/*
 * Supplies the real clock as one shared object, built on first use, whose timing follows a steady
 * clock and so ignores changes of the system time.
 */
#include "platform/clock.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace platform {

namespace {

class SystemClock : public Clock {
  public:
    int64_t now_ms() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    void sleep_ms(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    bool wait_readable(int socket, int ms) override {
        pollfd p{socket, POLLIN, 0};
        int64_t deadline = now_ms() + ms;
        while (true) {
            // Worked out again after a signal: interrupted 200 ms into a 500 ms wait, poll gets
            // the remaining 300.
            int left = static_cast<int>(deadline - now_ms());
            int n = ::poll(&p, 1, left > 0 ? left : 0);
            if (n >= 0) return n > 0;
            if (errno != EINTR) return true;  // let the receive report the error
        }
    }
};

}  // namespace

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

}  // namespace platform
