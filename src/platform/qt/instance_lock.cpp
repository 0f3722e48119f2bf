#include "platform/qt/instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform::qt {
namespace {

int open_lock_file(const std::string& path) {
    // O_NOFOLLOW: in a shared /tmp another user could plant a link.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The first byte stands for the whole file. Record locks change kind in one step, so a claim
// can turn its exclusive check into the shared hold without a moment unlocked.
bool set_lock(int fd, short type, bool wait) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l) == 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

std::string InstanceLock::default_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return std::string(runtime) + "/qzclient-main.lock";
    return "/tmp/qzclient-" + std::to_string(::getuid()) + ".lock";
}

InstanceLock::InstanceLock(std::string path) : path_(std::move(path)) {}

InstanceLock::~InstanceLock() {
    release();
}

bool InstanceLock::acquire() {
    if (fd_ >= 0) return true;
    int fd = open_lock_file(path_);
    if (fd < 0) return false;
    // Waits only while another copy is in the middle of a claim.
    if (!set_lock(fd, F_RDLCK, true)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool InstanceLock::claim() {
    if (fd_ >= 0) return !held_elsewhere();
    int fd = open_lock_file(path_);
    if (fd < 0) return false;
    if (!set_lock(fd, F_WRLCK, false) || !set_lock(fd, F_RDLCK, false)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void InstanceLock::release() {
    if (fd_ < 0) return;
    // Closing the file's only description drops its lock.
    ::close(fd_);
    fd_ = -1;
}

bool InstanceLock::held_elsewhere() const {
    int fd = fd_ >= 0 ? fd_ : open_lock_file(path_);
    if (fd < 0) return false;
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    // Our own lock never conflicts with itself: what is reported is another copy's.
    bool busy = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
    if (fd != fd_) ::close(fd);
    return busy;
}

}  // namespace platform::qt
