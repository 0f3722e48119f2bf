// Time for the threads that wait: the session's poller, the group pool's eviction and the UDP
// listener. Read, slept and waited on through one replaceable source, so that tests run their
// timing cases without waiting in real time.
#pragma once

#include <cstdint>

namespace platform {

class Clock {
  public:
    virtual ~Clock() = default;
    // Monotonic milliseconds.
    virtual int64_t now_ms() = 0;
    virtual void sleep_ms(int ms) = 0;
    // True when the socket has something to read within ms.
    virtual bool wait_readable(int socket, int ms) = 0;

    int64_t now_seconds() { return now_ms() / 1000; }
};

// The steady clock, real sleeps and poll(2).
Clock& system_clock();

}  // namespace platform
