// A client that speaks to qzserver in raw frames, so tests control every byte.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "peers.h"
#include "server/net/crypto.h"
#include "server/net/peer_link.h"
#include "server/net/wire.h"
#include "wsclient/frame.h"

namespace servertest {

struct LoginReply {
    int32_t status = -1;
    int32_t server_id = 0;
    int32_t user_id = 0;
    std::string user_name;
    int32_t user_type = 0;
    std::string server_name;
    std::string set_year;
    std::string text;  // what a refusal for now (0xF004) or an unchecked login (0xF005) says
};

class RawClient {
  public:
    explicit RawClient(const qztest::Peer& peer) : RawClient(peer.host(), peer.port()) {}
    RawClient(const std::string& host, uint16_t port) : fd_(connect_or_throw(host, port)) {}
    // A connection from another loopback address (127.0.0.2 and so on) to the peer.
    RawClient(const qztest::Peer& peer, const std::string& from)
        : fd_(connect_from_or_throw(from, peer.host(), peer.port())) {}
    // Takes over a connected socket.
    explicit RawClient(int fd) : fd_(fd) {}
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    int fd() const { return fd_; }
    const qzserver::Halves& halves() const { return halves_; }

    bool handshake() {
        auto h = qzserver::offer_handshake(fd_);
        if (h) halves_ = *h;
        return h.has_value();
    }

    bool send(const qzserver::Reply& body) { return body.send(fd_, 1 << 20); }
    bool send_raw(const std::string& bytes) {
        return wsclient::send_all(fd_, bytes.data(), bytes.size());
    }

    // A reader for the replies; it pulls frames as fields need them.
    qzserver::FrameReader& in() { return reader_; }

    // True when the server closes the connection; whatever it sent before is skipped. False
    // when it keeps the connection open (the receive times out).
    bool closed_by_server() {
        char buf[4096];
        for (int i = 0; i < 256; ++i) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
        return false;
    }

    // The encrypted block of a login or attach, with the key of this connection.
    static std::string encrypt_block(const qzserver::Halves& key_halves, const std::string& plain) {
        size_t padded = (plain.size() + 1 + 15) / 16 * 16;
        std::string block = plain;
        block.resize(padded, '\x5a');
        return qzserver::aes128_cbc_encrypt(key_halves.client + key_halves.server, block);
    }

    LoginReply login(const std::string& division, const std::string& user_code,
                     const std::string& password, int32_t flag = 0) {
        qzserver::Reply plain;
        plain.string(division).string(user_code).string(qzserver::md5_hex(password)).int32(flag);
        qzserver::Reply body;
        body.int32(1).int16(1).int32(static_cast<int32_t>(plain.body().size()));
        body.raw(encrypt_block(halves_, plain.body()));
        send(body);
        LoginReply r;
        r.status = reader_.int32();
        if (r.status == 2) {
            r.server_id = reader_.int32();
            r.user_id = reader_.int32();
            r.user_name = reader_.string(1024);
            r.user_type = reader_.int32();
            r.server_name = reader_.string(1024);
            r.set_year = reader_.string(1024);
        }
        if (r.status == 0xF004 || r.status == 0xF005) r.text = reader_.string(1024);
        return r;
    }

    LoginReply login(const qztest::DemoAccount& a, int32_t flag = 0) {
        return login(a.division, a.user_code, a.password, flag);
    }

    int32_t attach(const qzserver::Halves& session) {
        qzserver::Reply plain;
        plain.string(session.server).string(session.client);
        qzserver::Reply body;
        body.int32(1).int16(2).int32(24).raw(encrypt_block(halves_, plain.body()));
        send(body);
        return reader_.int32();
    }

    // Sends a poll; the caller reads the reply from in().
    void poll(const std::string& division, int32_t user_id) {
        qzserver::Reply body;
        body.int32(0x40001).string(division).int32(user_id);
        send(body);
    }

  private:
    static int connect_or_throw(const std::string& host, uint16_t port) {
        int fd = qzserver::connect_to(host, port, 20);
        if (fd < 0) throw std::runtime_error("cannot connect");
        return fd;
    }
    static int connect_from_or_throw(const std::string& from, const std::string& host,
                                     uint16_t port) {
        int fd = qzserver::connect_from(from, host, port, 20);
        if (fd < 0) throw std::runtime_error("cannot connect from " + from);
        return fd;
    }
    int fd_ = -1;
    qzserver::Halves halves_;
    qzserver::FrameReader reader_{fd_, 1 << 20};
};

}  // namespace servertest
