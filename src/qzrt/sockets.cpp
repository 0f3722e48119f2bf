#include "qzrt/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/stop_scope.h"
#include "qzrt/errors.h"

namespace qzrt {

// port is in host byte order. A null host selects the wildcard address, a numeric host is parsed
// directly, and other names go to the resolver.
void set_address(const char* host, std::uint16_t port, sockaddr_in& address) {
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (host == nullptr) {
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        return;
    }
    if (inet_aton(host, &address.sin_addr) != 0) return;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Limits the results to one per address instead of one per socket type. Just the address is
    // taken, so it serves UDP as well.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        const std::string op = std::string("set_address.gethostbyname [ with host='") + host + "']";
        // EAI_SYSTEM means the real cause is in errno; the other codes have their own text.
        if (rc == EAI_SYSTEM) throw bad_call(op, errno);
        throw bad_call(op, 0, gai_strerror(rc));
    }
    // Takes the first result, copied out before the list is freed.
    address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
}

CSocket::~CSocket() {
    close();
}

void CSocket::attach(int handle) {
    // Without this test, close() would shut the very descriptor being attached.
    if (handle == handle_) return;
    close();
    handle_ = handle;
}

void CSocket::close() {
    if (handle_ == -1) return;
    ::shutdown(handle_, SHUT_RDWR);
    ::close(handle_);
    // Makes a second close a no-op; the number may by then belong to another open file.
    handle_ = -1;
}

int CSocket::detach() {
    int h = handle_;
    handle_ = -1;
    return h;
}

void CSocket::setBlock(bool blocking) {
    int flags = ::fcntl(handle_, F_GETFL);
    if (flags < 0) throw bad_call("CSocket.setBlock.ioctl", errno);
    // Starts from the current flags so that the others are kept.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(handle_, F_SETFL, flags) < 0) throw bad_call("CSocket.setBlock.ioctl", errno);
}

void CSocket::setrecvtimeo(int milliseconds) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us. Zero or less leaves tv at zero, which means waiting
    // without limit.
    if (milliseconds > 0) {
        tv.tv_sec = milliseconds / 1000;
        tv.tv_usec = (milliseconds % 1000) * 1000;
    }
    if (::setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
        throw bad_call("CSocket.setrecvtimeo.setsockopt", errno);
}

void CSocket::set_keepalive() {
    int on = 1;
    ::setsockopt(handle_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

void CTcpClientSock::timed_connect(const char* host, std::uint16_t port, int seconds) {
    sockaddr_in address;
    set_address(host, port, address);

    close();
    handle_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle_ < 0) {
        int e = errno;
        handle_ = -1;
        throw bad_call("CTcpClientSock.timed_connect.socket", e);
    }

    setBlock(false);
    int pending = -1;
    if (::connect(handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        pending = 0;
    } else if (errno == ECONNREFUSED || errno == ENETUNREACH || errno == EHOSTUNREACH) {
        // The attempt already ended; report it as the pending error it would have become.
        pending = errno;
    } else if (errno != EINPROGRESS && errno != EINTR) {
        throw bad_call("CTcpClientSock.timed_connect.connect", errno);
    } else {
        // poll, not select: a descriptor above FD_SETSIZE would overrun an fd_set.
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
        // In short slices: the window this connection works for may stop it meanwhile.
        constexpr std::int64_t slice_ms = 100;
        for (;;) {
            if (platform::stop_requested()) throw timeout_error("CTcpClientSock.timed_connect");
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            const std::int64_t wait = std::clamp<std::int64_t>(left.count(), 0, slice_ms);
            pollfd p{handle_, POLLOUT, 0};
            int rc = ::poll(&p, 1, static_cast<int>(wait));
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) throw bad_call("CTcpClientSock.timed_connect.select", errno);
            if (rc == 0 && left.count() > slice_ms) continue;
            if (rc == 0) throw timeout_error("CTcpClientSock.timed_connect");
            break;
        }
        socklen_t len = sizeof pending;
        if (::getsockopt(handle_, SOL_SOCKET, SO_ERROR, &pending, &len) < 0) pending = -1;
    }
    if (pending != 0)
        throw timeout_error("CTcpClientSock.timed_connect.getsockopt [ with _error = " +
                            std::to_string(pending) + " ]");
    setBlock(true);
    set_keepalive();
}

CUdpSock::CUdpSock(int handle) : CSocket(handle) {
    if (handle_ != -1) return;
    handle_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (handle_ < 0) {
        int e = errno;
        // The CSocket base is already built, so its destructor runs after the throw and must find
        // no descriptor.
        handle_ = -1;
        throw bad_call("CUdpSock.socket", e);
    }
}

void CUdpSock::sendto(const sockaddr_in& address, const void* data, std::size_t length) {
    // A datagram goes out whole or not at all, so just the sign of the result is tested.
    if (::sendto(handle_, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address) < 0)
        throw bad_call("CUdpSock.sendto", errno);
}

std::size_t CUdpSock::recvfrom(void* buffer, std::size_t capacity, sockaddr_in* from) {
    sockaddr_in ignored;
    sockaddr_in* a = from ? from : &ignored;
    socklen_t len = sizeof *a;
    ssize_t n = ::recvfrom(handle_, buffer, capacity, 0, reinterpret_cast<sockaddr*>(a), &len);
    if (n < 0) {
        int e = errno;
        // EAGAIN is how an expired SO_RCVTIMEO shows; an interrupted wait is reported the same
        // way.
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) throw timeout_error("CUdpSock.recvfrom");
        throw bad_call("CUdpSock.recvfrom", e);
    }
    // On a datagram socket this is also what an empty datagram gives.
    if (n == 0) throw eof_error("EOF");
    return static_cast<std::size_t>(n);
}

}  // namespace qzrt
