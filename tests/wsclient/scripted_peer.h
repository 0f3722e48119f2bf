// A work server played by the test: it listens on a free loopback port and runs one script
// per accepted connection, so a test can send what a correct server never would.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "wsclient/connection.h"
#include "wsclient/crypto.h"
#include "wsclient/frame.h"

namespace peer {

using Bytes = std::vector<uint8_t>;

// Body builder with the wire encodings.
struct Body {
    Bytes b;
    Body& i32(int32_t v) {
        uint8_t t[4];
        wsclient::put_int32(t, v);
        b.insert(b.end(), t, t + 4);
        return *this;
    }
    Body& i16(int16_t v) {
        uint8_t t[2];
        wsclient::put_int16(t, v);
        b.insert(b.end(), t, t + 2);
        return *this;
    }
    Body& byte(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Body& str(std::string_view s) {
        i32(static_cast<int32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Body& raw(const Bytes& more) {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    Body& pad_to(size_t n) {
        if (b.size() < n) b.resize(n, 0);
        return *this;
    }
};

// One accepted connection, as the script sees it.
struct Conn {
    int fd = -1;
    wsclient::KeyHalf client_half{};
    wsclient::KeyHalf server_half{};

    // The next frame's body; nullopt when the client closed or sent garbage.
    std::optional<Bytes> frame() {
        uint8_t raw[16];
        if (!wsclient::recv_all(fd, raw, 16)) return std::nullopt;
        wsclient::FrameHeader h = wsclient::decode_header(raw);
        if (!wsclient::header_valid(h) || h.body_length > (1u << 20)) return std::nullopt;
        Bytes body(h.body_length);
        if (!wsclient::recv_all(fd, body.data(), body.size())) return std::nullopt;
        return body;
    }
    void send(const Bytes& body) {
        wsclient::send_frame(fd, body.data(), static_cast<uint32_t>(body.size()));
    }
    void send(const Body& body) { send(body.b); }
    // The key handshake, server side.
    bool handshake() {
        auto half = frame();
        if (!half || half->size() != 8) return false;
        std::copy(half->begin(), half->end(), client_half.begin());
        for (size_t i = 0; i < 8; ++i) server_half[i] = static_cast<uint8_t>(0xA0 + i);
        send(Bytes(server_half.begin(), server_half.end()));
        return true;
    }
    // Deciphers an encrypted session-control request (code, sub, length, ciphertext).
    Bytes decrypt(const Bytes& body) const {
        uint8_t key[16];
        std::copy(client_half.begin(), client_half.end(), key);
        std::copy(server_half.begin(), server_half.end(), key + 8);
        Bytes plain(body.size() - 10);
        EXPECT_TRUE(wsclient::aes_decrypt(body.data() + 10, plain.data(), plain.size(), key));
        return plain;
    }
    // True once the client has closed its end.
    bool client_closed() {
        uint8_t b;
        return ::recv(fd, &b, 1, 0) == 0;
    }
};

inline int32_t int_at(const Bytes& b, size_t at) {
    int32_t v;
    wsclient::get_int32(b.data() + at, v);
    return v;
}
inline int16_t short_at(const Bytes& b, size_t at) {
    int16_t v;
    wsclient::get_int16(b.data() + at, v);
    return v;
}

class ScriptedPeer {
  public:
    using Script = std::function<void(Conn&)>;

    // Connection i runs scripts[i]; connections beyond the scripts are counted and closed.
    explicit ScriptedPeer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~ScriptedPeer() { join(); }

    uint16_t port() const { return port_; }

    // Takes every connection already made, then waits for the scripts to end.
    void join() {
        if (acceptor_.joinable()) {
            char c = 0;
            (void)!::write(wake_[1], &c, 1);
            acceptor_.join();
            for (auto& t : workers_) t.join();
            ::close(listener_);
            ::close(wake_[0]);
            ::close(wake_[1]);
        }
    }
    // Connections accepted; exact once join() has returned.
    int accepted() const { return accepted_; }

  private:
    void accept_all() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            size_t index = static_cast<size_t>(accepted_++);
            if (index >= scripts_.size()) {
                ::close(fd);
                continue;
            }
            // A script that waits for bytes the client never sends still ends.
            timeval tv{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            workers_.emplace_back([this, fd, index] {
                Conn c;
                c.fd = fd;
                scripts_[index](c);
                ::shutdown(fd, SHUT_RDWR);
                ::close(fd);
            });
        }
    }
    void accept_loop() {
        for (;;) {
            pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
            accept_all();
            if (p[1].revents) return;
        }
    }

    std::vector<Script> scripts_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// A loopback port where nothing listens (taken from the system, then released).
inline uint16_t closed_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

}  // namespace peer
