// A peer stopped with SIGSTOP for a while: it still takes connections (the kernel does) but
// answers nothing. It goes on again however the test ends.
#pragma once

#include <signal.h>

#include "peers.h"

namespace servertest {

class PausedPeer {
  public:
    explicit PausedPeer(const qztest::Peer& p) : pid_(p.pid()) {
        paused_ = ::kill(pid_, SIGSTOP) == 0;
    }
    ~PausedPeer() { resume(); }
    PausedPeer(const PausedPeer&) = delete;
    PausedPeer& operator=(const PausedPeer&) = delete;

    bool paused() const { return paused_; }
    void resume() {
        if (paused_) ::kill(pid_, SIGCONT);
        paused_ = false;
    }

  private:
    pid_t pid_;
    bool paused_ = false;
};

}  // namespace servertest
