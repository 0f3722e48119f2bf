/*
 * Moves exact byte counts to or from a caller's memory block or a socket, and throws when it
 * cannot. For sending, writes gather behind four reserved bytes until flush() fills in the length
 * and passes the whole packet to writen(). For receiving, read() empties the current packet and
 * then calls receive_packet(), so packet borders stay hidden from the caller. Held output leaves
 * only through flush(), called from outside or by a write that needs room.
 */
#include "qzrt/streams.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "qzrt/errors.h"

namespace qzrt {

CInStreamBuf::CInStreamBuf(const void* block, std::size_t length)
    : start_(static_cast<const std::uint8_t*>(block)), pos_(start_), end_(start_ + length) {}

void CInStreamBuf::read(void* out, std::size_t n) {
    if (remaining() < n) throw std::underflow_error("CInStreamBuf.read");
    // Leaves before memcpy, which must not get a null pointer even for zero bytes.
    if (n == 0) return;
    std::memcpy(out, pos_, n);
    pos_ += n;
}

COutStreamBuf::COutStreamBuf(void* block, std::size_t capacity)
    : start_(static_cast<std::uint8_t*>(block)), pos_(start_), end_(start_ + capacity) {}

void COutStreamBuf::write(const void* bytes, std::size_t n) {
    if (static_cast<std::size_t>(end_ - pos_) < n) throw std::overflow_error("COutStreamBuf.write");
    if (n == 0) return;
    std::memcpy(pos_, bytes, n);
    pos_ += n;
}

void readn(int socket, void* buffer, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (n > 0) {
        // One recv may bring less than asked: of 10 bytes 4 may come first, and the next round
        // asks for 6. n is above 0 here, so a result of 0 means the peer closed.
        ssize_t got = ::recv(socket, p, n, 0);
        if (got == 0) throw eof_error("EOF");
        if (got < 0) {
            int e = errno;
            if (e == EINTR) continue;
            // A non-blocking socket without data ends here too.
            if (e == EAGAIN || e == EWOULDBLOCK) throw timeout_error("IInStreamBuf.readn");
            throw bad_call("IInStreamBuf.readn.read", e);
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
}

void writen(int socket, const void* bytes, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    while (n > 0) {
        ssize_t sent = ::send(socket, p, n, MSG_NOSIGNAL);
        if (sent < 0) {
            int e = errno;
            if (e == EINTR) continue;
            if (e == EAGAIN || e == EWOULDBLOCK) {
                // Wait for room instead of spinning on a non-blocking socket.
                pollfd w{socket, POLLOUT, 0};
                ::poll(&w, 1, 1000);
                // Send is tried again whatever poll reported, so a broken connection shows up as
                // an error from send itself.
                continue;
            }
            throw bad_call("IOutStreamBuf.writen.write", e);
        }
        if (sent == 0) throw bad_call("IOutStreamBuf.writen.write", EIO);
        p += sent;
        n -= static_cast<std::size_t>(sent);
    }
}

CInSockStreamBuf::CInSockStreamBuf(int socket, std::size_t capacity)
    : socket_(socket),
      capacity_(capacity),
      buffer_(new std::uint8_t[capacity > 0 ? capacity : 1]) {}

// With packets of 3 and 5 bytes, a read of 6 takes 3, receives the second packet, takes 3 more and
// leaves 2. An empty packet just causes another round.
void CInSockStreamBuf::read(void* out, std::size_t n) {
    auto* o = static_cast<std::uint8_t*>(out);
    while (n > 0) {
        const std::size_t held = packet_length_ - position_;
        if (held >= n) {
            std::memcpy(o, buffer_.get() + position_, n);
            position_ += n;
            return;
        }
        if (held > 0) {
            std::memcpy(o, buffer_.get() + position_, held);
            o += held;
            n -= held;
            position_ = packet_length_;
        }
        receive_packet();
    }
}

void CInSockStreamBuf::receive_packet() {
    try {
        std::uint8_t h[4];
        readn(socket_, h, 4);
        const std::int32_t length =
            static_cast<std::int32_t>((std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                                      (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]});
        // Bytes 00 00 01 02 give 258; FF FF FF FF gives -1 and is refused. The check must precede
        // the payload, because buffer_ has room for capacity_ bytes.
        if (length < 0 || static_cast<std::size_t>(length) > capacity_)
            throw io_error("INVALID_PKG_HEADER");
        // Forget the old packet first, so a failed receive leaves nothing stale to deliver.
        packet_length_ = position_ = 0;
        readn(socket_, buffer_.get(), static_cast<std::size_t>(length));
        packet_length_ = static_cast<std::size_t>(length);
    } catch (const bad_call&) {
        throw io_error("recvdata");
    }
}

COutSockStreamBuf::COutSockStreamBuf(int socket, std::size_t capacity)
    : socket_(socket), capacity_(capacity), buffer_(new std::uint8_t[capacity + 4]) {
    // With no room a write could never make progress.
    if (capacity == 0) throw bad_call("COutSockStreamBuf.COutSockStreamBuf", EINVAL);
}

void COutSockStreamBuf::write(const void* bytes, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    while (n > 0) {
        const std::size_t room = capacity_ - fill_;
        // A write that just fills the buffer stays held. With capacity 8 and 5 bytes held, a write
        // of 10 adds 3, sends a packet of 8 and keeps 7.
        if (room >= n) {
            std::memcpy(buffer_.get() + 4 + fill_, b, n);
            fill_ += n;
            return;
        }
        if (room > 0) {
            std::memcpy(buffer_.get() + 4 + fill_, b, room);
            fill_ += room;
            b += room;
            n -= room;
        }
        flush();
    }
}

void COutSockStreamBuf::flush() {
    const auto l = static_cast<std::uint32_t>(fill_);
    // Most significant byte first, as receive_packet() expects: 258 held bytes give 00 00 01 02.
    buffer_[0] = static_cast<std::uint8_t>(l >> 24);
    buffer_[1] = static_cast<std::uint8_t>(l >> 16);
    buffer_[2] = static_cast<std::uint8_t>(l >> 8);
    buffer_[3] = static_cast<std::uint8_t>(l);
    writen(socket_, buffer_.get(), fill_ + 4);
    fill_ = 0;
}

}  // namespace qzrt
