// "Another copy has its main window open": a per-user lock file that every copy with its main
// window open holds, shared. A copy about to log in automatically claims it in the same step
// as it checks, so two copies starting together cannot both log in silently. The locks are
// open-file-description record locks: they go with the process whatever way it ends.
#pragma once

#include <string>

namespace platform::qt {

class InstanceLock {
  public:
    // The per-user lock path: $XDG_RUNTIME_DIR/qzclient-main.lock, else /tmp/qzclient-UID.lock.
    static std::string default_path();

    explicit InstanceLock(std::string path = default_path());
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Holds the lock (main window opened), beside any other copy that holds it. False only
    // when the file cannot be opened or locked.
    bool acquire();
    // Holds the lock when no other copy does, checked and taken in one step; false (holding
    // nothing new) when another copy holds it.
    bool claim();
    void release();
    bool held() const { return fd_ >= 0; }

    // True when some other copy holds the lock now.
    bool held_elsewhere() const;

  private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace platform::qt
