// Time for the polling threads: whole seconds and short sleeps from one replaceable source,
// so tests run the interval cases without waiting in real time.
#pragma once

#include <cstdint>

namespace shell {

class PollClock {
  public:
    virtual ~PollClock() = default;
    virtual int64_t now_seconds() = 0;
    virtual void sleep_ms(int ms) = 0;
};

// Wall-clock seconds and real sleeps.
PollClock& system_poll_clock();

}  // namespace shell
