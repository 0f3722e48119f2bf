/*
 * Copies bytes into an anonymous memory file, seals it, and returns a descriptor that the caller
 * must close.
 */
#include "platform/sealed.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int sealed_copy(std::string_view bytes, const std::string& name) {
    // The name only labels the file; the kernel takes at most 249 bytes of it.
    int fd = ::memfd_create(name.substr(0, 200).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // close() may overwrite errno, so the first error is kept across it; a write of zero
            // bytes reports EIO.
            int e = n < 0 ? errno : EIO;
            ::close(fd);
            errno = e;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    // Sealing comes last, since F_SEAL_WRITE would refuse the writes above.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

std::string descriptor_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace platform
