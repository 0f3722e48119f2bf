// Small fixtures shared by the runtime library tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace qzrt_test {

using bytes = std::vector<std::uint8_t>;

inline bytes hex(const std::string& text) {
    bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// A connected stream socket pair; both ends closed at the end of the test.
struct socket_pair {
    int a = -1, b = -1;
    socket_pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        a = fds[0];
        b = fds[1];
    }
    ~socket_pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
    void close_b() {
        ::close(b);
        b = -1;
    }
};

inline void send_all(int fd, const bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send");
        done += static_cast<std::size_t>(n);
    }
}

inline bytes recv_exact(int fd, std::size_t n) {
    bytes out(n);
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
        if (got <= 0) throw std::runtime_error("recv");
        done += static_cast<std::size_t>(got);
    }
    return out;
}

// A TCP listener on 127.0.0.1 with a port the system picked.
struct loopback_listener {
    int fd = -1;
    std::uint16_t port = 0;
    explicit loopback_listener(int backlog = 16) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd, backlog) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listener");
        port = ntohs(a.sin_port);
    }
    ~loopback_listener() { ::close(fd); }
};

// Binds the datagram socket fd to 127.0.0.1 on a port the system picked; its address.
inline sockaddr_in bind_loopback(int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("bind");
    return a;
}

// A loopback port where nothing listens right now.
inline std::uint16_t closed_port() {
    loopback_listener l;
    return l.port;
}

}  // namespace qzrt_test
