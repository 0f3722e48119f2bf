/*
 * Reads and writes a byte stream cut into frames over TCP. FrameReader loads one frame at a time
 * and decodes big-endian integers and length-prefixed strings from it, loading the next when the
 * current one is used up, so a value may straddle frames. Reply builds the same encoding in memory
 * and cuts it into frames on sending. The reader's buffer is charged to byte budgets as it grows,
 * and a frame's deadline runs from its first byte. The remaining functions open IPv4 connections
 * with time-outs and split addresses.
 */
#include "server/net/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "wsclient/frame.h"

namespace qzserver {

// A frame's buffer grows from this size, doubling as its bytes arrive; a buffer above it is
// let go between frames.
constexpr size_t first_step = 64 * 1024;

// Each attached budget stands charged with exactly capacity_ bytes, a balance that charge_to and
// hold keep, so this returns all of it.
FrameReader::~FrameReader() {
    for (auto* b : budgets_)
        if (b) b->give(capacity_);
}

// Takes the first free slot and charges what the buffer already holds, so that later changes in
// hold can be booked as differences. Attaching the same budget again does nothing.
void FrameReader::charge_to(ByteBudget& budget) {
    for (auto*& b : budgets_) {
        if (b == &budget) return;
        if (b) continue;
        if (!budget.take(capacity_)) throw WireError("over the buffered-bytes limit");
        b = &budget;
        return;
    }
}

// Resizes the buffer to n bytes and keeps the budgets in step. Growth is charged before memory is
// allocated: going from 65,536 to 131,072 takes 65,536 from each budget. If the second refuses,
// the first gets its share back and the reader is left as it was.
void FrameReader::hold(size_t n) {
    if (n > capacity_) {
        size_t more = n - capacity_;
        for (size_t i = 0; i < 2 && budgets_[i]; ++i) {
            if (!budgets_[i]->take(more)) {
                for (size_t j = 0; j < i; ++j) budgets_[j]->give(more);
                throw WireError("over the buffered-bytes limit");
            }
        }
    } else {
        for (auto* b : budgets_)
            if (b) b->give(capacity_ - n);
    }
    std::unique_ptr<uint8_t[]> grown(n > 0 ? new uint8_t[n] : nullptr);
    size_ = std::min(size_, n);
    if (size_ > 0) std::memcpy(grown.get(), buffer_.get(), size_);
    buffer_ = std::move(grown);
    capacity_ = n;
}

namespace {
// Held as a bare count of milliseconds so that it can be atomic: one thread may set it while
// others read.
std::atomic<int64_t> frame_base_ms{30'000};
}  // namespace

void set_frame_base(std::chrono::milliseconds base) {
    frame_base_ms = base.count();
}

std::chrono::milliseconds frame_base() {
    return std::chrono::milliseconds(frame_base_ms.load());
}

bool recv_by(int socket, void* buffer, size_t n, std::chrono::steady_clock::time_point deadline) {
    auto p = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        // Rounded up, since a remainder of 0.4 ms would otherwise become 0 and end the wait early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd w{socket, POLLIN, 0};
        // The cap keeps a far-off deadline within the range of poll's int argument.
        int ready = ::poll(&w, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // Readiness reported by poll is no promise that data is there. MSG_DONTWAIT keeps recv
        // from blocking past the deadline, and EAGAIN goes round to check the time again.
        ssize_t got = ::recv(socket, p, n, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Returns the body's length, or -1 when it exceeds capacity, in which case the body is still
// unread in the socket. A 0 stands for a closed connection, a late or invalid frame, and also a
// frame with an empty body.
int recv_frame_in_time(int socket, void* buffer, uint32_t capacity, const FrameTime& time) {
    uint8_t raw[wsclient::frame_header_size];
    if (!wsclient::recv_all(socket, raw, 1)) return 0;
    const auto start = std::chrono::steady_clock::now();
    // The body's length is not known yet, so the header gets the deadline of an empty frame.
    if (!recv_by(socket, raw + 1, sizeof raw - 1, time.deadline(start, 0))) return 0;
    auto h = wsclient::decode_header(raw);
    if (!wsclient::header_valid(h)) return 0;
    if (h.body_length > capacity) return -1;
    if (!recv_by(socket, buffer, h.body_length, time.deadline(start, h.body_length))) return 0;
    return static_cast<int>(h.body_length);
}

void FrameReader::next_frame() {
    uint8_t raw[wsclient::frame_header_size];
    // The wait for a frame is the socket's; from its first byte the frame's deadline runs.
    if (!wsclient::recv_all(socket_, raw, 1)) throw WireError("connection closed");
    const auto start = std::chrono::steady_clock::now();
    if (!recv_by(socket_, raw + 1, sizeof raw - 1, time_.deadline(start, 0)))
        throw WireError("frame header cut short or late");
    auto h = wsclient::decode_header(raw);
    if (!wsclient::header_valid(h)) throw WireError("bad frame header");
    // The marker sits in the length field, so it is tested before the size limit, which could
    // otherwise report it as an overlong frame.
    if (h.body_length == wsclient::frame_abort_marker) throw StreamAbort{};
    if (h.body_length > max_frame_)
        throw WireError("frame too long: " + std::to_string(h.body_length));
    const auto deadline = time_.deadline(start, h.body_length);
    size_ = 0;
    pos_ = 0;
    // size_ is 0 by now, so nothing is copied. Buffers of up to 65,536 bytes are kept and reused.
    if (capacity_ > first_step) hold(0);
    while (size_ < h.body_length) {
        // Memory follows what has arrived, not what the header announces. A body of 200,000 bytes
        // is read in steps of 65,536, 65,536 and 68,928, all under the one deadline.
        size_t step = std::min<size_t>(h.body_length - size_, std::max(first_step, size_));
        if (capacity_ < size_ + step) hold(size_ + step);
        if (!recv_by(socket_, buffer_.get() + size_, step, deadline))
            throw WireError("frame body cut short or late");
        size_ += step;
    }
}

void FrameReader::bytes(void* out, size_t n) {
    auto dst = static_cast<uint8_t*>(out);
    while (n > 0) {
        // Checked on each round, so empty frames are passed over and a value split across frames
        // is put together.
        if (pos_ == size_) {
            next_frame();
            continue;
        }
        size_t take = std::min(n, size_ - pos_);
        std::memcpy(dst, buffer_.get() + pos_, take);
        pos_ += take;
        dst += take;
        n -= take;
    }
}

int32_t FrameReader::int32() {
    uint8_t b[4];
    bytes(b, 4);
    // Shifted as unsigned, because moving a high byte into the sign bit of an int could overflow.
    // FF FF FF FE yields -2.
    return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                                (uint32_t{b[2]} << 8) | b[3]);
}

int16_t FrameReader::int16() {
    uint8_t b[2];
    bytes(b, 2);
    return static_cast<int16_t>((b[0] << 8) | b[1]);
}

uint8_t FrameReader::byte() {
    uint8_t b;
    bytes(&b, 1);
    return b;
}

std::string FrameReader::string(size_t max, Charge* held) {
    int32_t n = int32();
    // The sign is tested first; cast to size_t, a negative length would turn into a huge one.
    if (n < 0 || static_cast<size_t>(n) > max)
        throw WireError("string length " + std::to_string(n) + " over limit");
    // Grown as its bytes arrive, so that a long announced string costs nothing up front.
    std::string s;
    for (auto left = static_cast<size_t>(n); left > 0;) {
        if (pos_ == size_) {
            next_frame();
            continue;
        }
        size_t take = std::min(left, size_ - pos_);
        const size_t before = s.capacity();
        s.append(reinterpret_cast<const char*>(buffer_.get()) + pos_, take);
        // Charges the growth in capacity rather than in length, so memory the string reserves
        // ahead is counted too. The capacity an empty string starts with is not charged.
        if (held && s.capacity() > before && !held->take(s.capacity() - before))
            throw WireError("over the buffered-bytes limit");
        pos_ += take;
        left -= take;
    }
    return s;
}

Reply& Reply::int32(int32_t v) {
    auto u = static_cast<uint32_t>(v);
    char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                 static_cast<char>(u)};
    body_.append(b, 4);
    return *this;
}

Reply& Reply::int16(int16_t v) {
    auto u = static_cast<uint16_t>(v);
    char b[2] = {static_cast<char>(u >> 8), static_cast<char>(u)};
    body_.append(b, 2);
    return *this;
}

Reply& Reply::byte(uint8_t v) {
    body_.push_back(static_cast<char>(v));
    return *this;
}

// The length goes first as an int32, the form FrameReader::string reads; raw adds no length and
// suits fields of fixed size such as the handshake halves.
Reply& Reply::string(std::string_view s) {
    int32(static_cast<int32_t>(s.size()));
    body_.append(s);
    return *this;
}

Reply& Reply::raw(std::string_view s) {
    body_.append(s);
    return *this;
}

bool Reply::send(int socket, uint32_t max_frame) const {
    size_t pos = 0;
    // The body is tested after the send, so an empty one still goes out as one empty frame. With
    // max_frame at 65,536, 150,000 bytes leave as 65,536, 65,536 and 18,928. max_frame must be
    // above zero for pos to advance.
    do {
        size_t n = std::min<size_t>(max_frame, body_.size() - pos);
        // Header and body in one call, so that no frame waits for a delayed acknowledgement.
        if (!wsclient::send_whole_frame(socket, body_.data() + pos, n)) return false;
        pos += n;
    } while (pos < body_.size());
    return true;
}

void set_timeouts(int socket, int receive_seconds, int send_seconds) {
    // Zero seconds would switch the limit off for that direction.
    timeval r{receive_seconds, 0};
    timeval s{send_seconds, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

namespace {

void set_timeouts(int socket, timeval t) {
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

int connect_timed(const std::string& source, const std::string& host, uint16_t port,
                  timeval timeout) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Takes dotted IPv4 only; no name is looked up, so no resolver delay adds to the time-out.
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (!source.empty() && inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    set_timeouts(fd, timeout);  // the send time-out bounds connect too
    // Requests go out whole and are answered at once: nothing gains from waiting to coalesce.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Binding happens only for a given source; its port stays 0, which lets the system choose one.
    // On success the descriptor belongs to the caller.
    if ((!source.empty() && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int connect_to(const std::string& host, uint16_t port, int timeout_seconds) {
    return connect_from("", host, port, timeout_seconds);
}

int connect_from(const std::string& source, const std::string& host, uint16_t port,
                 int timeout_seconds) {
    return connect_timed(source, host, port, timeval{timeout_seconds, 0});
}

int connect_within(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
    // At least 1 ms, because a zero timeval means no limit. 1500 ms becomes 1 s and 500,000 us.
    const int64_t ms = std::max<int64_t>(timeout.count(), 1);
    return connect_timed(
        "", host, port,
        timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)});
}

bool split_address(std::string_view address, std::string& host, uint16_t& port) {
    // The last colon divides, so "a:b:80" gives host "a:b" and port 80. The host part is not
    // examined beyond being non-empty.
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    auto digits = address.substr(colon + 1);
    // Five digits reach 99,999 at most, so value cannot overflow before the range check.
    if (digits.empty() || digits.size() > 5) return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    // The outputs are written only after every check, so a rejected address leaves them unchanged.
    host = std::string(address.substr(0, colon));
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace qzserver
