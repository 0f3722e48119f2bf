/*
 * Reads big-endian integers and length-prefixed strings out of framed socket data, and writes them
 * in the same form. Every typed getter goes through bytes, which fetches the next frame when the
 * buffer is used up, so a value may straddle frames. Reply gathers one body in memory, and send
 * cuts it into frames. Reading reports failure by throwing, sending by returning false. The
 * remaining functions set time-outs, parse addresses and connect over IPv4.
 */
#include "server/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wsclient/frame.h"

namespace qzserver {

namespace {

// Header and body leave in one call, so that no frame waits for the peer's delayed
// acknowledgement of its first half.
bool send_frame(int socket, const uint8_t* header, const char* body, size_t n) {
    iovec parts[2] = {{const_cast<uint8_t*>(header), wsclient::frame_header_size},
                      {const_cast<char*>(body), n}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = n > 0 ? 2 : 1;
    while (m.msg_iovlen > 0) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error; otherwise SIGPIPE could
        // end the whole process.
        ssize_t sent = ::sendmsg(socket, &m, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        // A send time-out ends here too. Part of the frame may already be out, so the connection
        // cannot carry another frame after false.
        if (sent <= 0) return false;
        auto left = static_cast<size_t>(sent);
        // Skips the parts that left whole, then moves into the one cut short. Were the header 8
        // bytes and the body 100, a call that sent 50 would drop the header and leave the last 58
        // bytes of the body.
        while (m.msg_iovlen > 0 && left >= m.msg_iov->iov_len) {
            left -= m.msg_iov->iov_len;
            ++m.msg_iov;
            --m.msg_iovlen;
        }
        if (m.msg_iovlen > 0) {
            m.msg_iov->iov_base = static_cast<char*>(m.msg_iov->iov_base) + left;
            m.msg_iov->iov_len -= left;
        }
    }
    return true;
}

}  // namespace

void FrameReader::next_frame() {
    uint8_t raw[wsclient::frame_header_size];
    if (!wsclient::recv_all(socket_, raw, sizeof raw)) throw WireError("connection closed");
    auto h = wsclient::decode_header(raw);
    if (!wsclient::header_valid(h)) throw WireError("bad frame header");
    // The marker sits in the length field, so it must be tested before that field is taken as a
    // size.
    if (h.body_length == wsclient::frame_abort_marker) throw StreamAbort{};
    // Checked before the resize, so the peer's header cannot make the buffer grow past max_frame_.
    if (h.body_length > max_frame_)
        throw WireError("frame too long: " + std::to_string(h.body_length));
    buffer_.resize(h.body_length);
    pos_ = 0;
    if (h.body_length > 0 && !wsclient::recv_all(socket_, buffer_.data(), h.body_length)) {
        throw WireError("frame body cut short");
    }
}

void FrameReader::bytes(void* out, size_t n) {
    auto dst = static_cast<uint8_t*>(out);
    while (n > 0) {
        // Going back to the loop's test matters for an empty frame: it leaves pos_ equal to the
        // size, and another frame is fetched. With n of 0 no frame is read.
        if (pos_ == buffer_.size()) {
            next_frame();
            continue;
        }
        size_t take = std::min(n, buffer_.size() - pos_);
        std::memcpy(dst, buffer_.data() + pos_, take);
        pos_ += take;
        dst += take;
        n -= take;
    }
}

int32_t FrameReader::int32() {
    uint8_t b[4];
    bytes(b, 4);
    // The bytes are widened to unsigned first, because a first byte of 0x80 or more would shift
    // into the sign bit of an int. 00 00 01 02 gives 258.
    return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                                (uint32_t{b[2]} << 8) | b[3]);
}

int16_t FrameReader::int16() {
    uint8_t b[2];
    bytes(b, 2);
    // The narrowing restores the sign: FF FE is 65534 as an int and becomes -2.
    return static_cast<int16_t>((b[0] << 8) | b[1]);
}

uint8_t FrameReader::byte() {
    uint8_t b;
    bytes(&b, 1);
    return b;
}

std::string FrameReader::string(size_t max) {
    int32_t n = int32();
    // The sign is tested before the cast, and both limits before the allocation, so a false length
    // costs no memory.
    if (n < 0 || static_cast<size_t>(n) > max)
        throw WireError("string length " + std::to_string(n) + " over limit");
    std::string s(static_cast<size_t>(n), '\0');
    bytes(s.data(), s.size());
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

Reply& Reply::string(std::string_view s) {
    // The prefix counts bytes, not characters, just as FrameReader::string reads it.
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
    // The body is tested last, so that an empty reply still sends one frame of length 0. With
    // max_frame 1024, a body of 2500 bytes leaves as 1024, 1024 and 452. max_frame must be above
    // 0, or pos would not advance.
    do {
        size_t n = std::min<size_t>(max_frame, body_.size() - pos);
        wsclient::FrameHeader h;
        h.body_length = static_cast<uint32_t>(n);
        uint8_t raw[wsclient::frame_header_size];
        wsclient::encode_header(h, raw);
        if (!send_frame(socket, raw, body_.data() + pos, n)) return false;
        pos += n;
    } while (pos < body_.size());
    return true;
}

void set_timeouts(int socket, int receive_seconds, int send_seconds) {
    // Zero seconds means no time-out for these socket options.
    timeval r{receive_seconds, 0};
    timeval s{send_seconds, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

int connect_to(const std::string& host, uint16_t port, int timeout_seconds) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Takes dotted IPv4 only; a host name gives -1 without a lookup. No socket exists yet, so
    // there is nothing to close.
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    set_timeouts(fd, timeout_seconds, timeout_seconds);  // the send time-out bounds connect too
    // Requests go out whole and are answered at once: nothing gains from waiting to coalesce.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and must close it.
    return fd;
}

bool split_address(std::string_view address, std::string& host, uint16_t& port) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    auto digits = address.substr(colon + 1);
    // Five digits reach 99999 at most, so value cannot overflow before the range check below.
    if (digits.empty() || digits.size() > 5) return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    // host and port are written only once the whole address has passed; on false they keep their
    // old values.
    host = std::string(address.substr(0, colon));
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace qzserver
