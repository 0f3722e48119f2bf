/*
 * Small helpers over system calls for naming temporary items, measuring free space and writing
 * whole buffers.
 */
#include "server/work/file_store_io.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace qzserver {

std::string incoming_template(const std::filesystem::path& dir) {
    // The six X at the end are what mkstemp and mkdtemp replace.
    return (dir / (std::string(incoming_prefix) + "XXXXXX")).string();
}

std::optional<uint64_t> free_bytes(const std::filesystem::path& dir) {
    struct statvfs v {};
    if (::statvfs(dir.c_str(), &v) != 0) return std::nullopt;
    // Multiplied in 128 bits, as the product may not fit in 64; the result is then capped.
    const auto free = static_cast<unsigned __int128>(v.f_bavail) * v.f_frsize;
    return static_cast<uint64_t>(
        std::min<unsigned __int128>(free, std::numeric_limits<uint64_t>::max()));
}

bool pwrite_all(int fd, const uint8_t* p, size_t n, uint64_t at) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, or the loop might not end.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        at += static_cast<uint64_t>(w);
    }
    return true;
}

}  // namespace qzserver
