/*
 * Creates an owner-only file and writes a text to it in full, throwing on failure.
 */
#include "server/net/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qzserver {

void write_private_file(const std::filesystem::path& file, const std::string& text) {
    // O_EXCL refuses an existing file, whose old permissions would otherwise stay in force.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + file.string() + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + file.string());
        }
        // write may take fewer bytes than asked; the next round continues from here.
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace qzserver
