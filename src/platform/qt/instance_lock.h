// "Another copy has its main window open": a per-user lock file that a copy holds while its
// main window is open. The lock is an advisory flock on a file in the user's runtime folder,
// so it disappears with the process whatever way it ends.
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

    // Takes the lock (main window opened). False when another copy holds it or the file
    // cannot be opened.
    bool acquire();
    void release();
    bool held() const { return fd_ >= 0; }

    // True when some other process holds the lock now.
    bool held_elsewhere() const;

  private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace platform::qt
