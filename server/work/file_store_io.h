// What the file store's exchanges share below the protocol: the temporary names new items
// arrive under, the free space they are weighed against, writing and closing the files
// they open, and taking raw data frames off the connection.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/net/wire.h"
#include "wsclient/frame.h"

namespace qzserver {

// The longest name the file table keeps for a file or folder.
constexpr size_t max_file_name = 260;

// What new items arrive under in the store's folder until they are stored; what a killed
// server left so is swept at start.
constexpr std::string_view incoming_prefix = ".incoming-";
// A temporary name in dir with that prefix, for mkstemp/mkdtemp.
std::string incoming_template(const std::filesystem::path& dir);

// Bytes free for us on dir's file system (as much as fits when more); none when unknown.
std::optional<uint64_t> free_bytes(const std::filesystem::path& dir);

// Writes all n bytes at offset at, going on after interruptions; false when the file takes
// no more.
bool pwrite_all(int fd, const uint8_t* p, size_t n, uint64_t at);

// Closes a file however the exchange around it ends (a failed send throws).
struct Closer {
    explicit Closer(int f) : fd(f) {}
    ~Closer() {
        if (fd >= 0) ::close(fd);
    }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    // The close's own result, for a file that was written.
    bool close_now() {
        int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }
    int fd;
};

// Receives length bytes sent as raw frames of at most buf's size, none longer than what is
// still missing, and hands each to take(bytes, count, offset so far); false when the
// connection ends first.
template <class Take>
bool receive_raw(int socket, std::vector<uint8_t>& buf, uint64_t length, Take&& take) {
    uint64_t got = 0;
    while (got < length) {
        int n = recv_frame_in_time(socket, buf.data(), static_cast<uint32_t>(buf.size()));
        if (n <= 0 || static_cast<uint64_t>(n) > length - got) return false;
        take(buf.data(), static_cast<size_t>(n), got);
        got += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace qzserver
