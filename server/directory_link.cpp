/*
 * Registers this server with the directory and holds that connection open from a background
 * thread. The keeper sends a keep-alive, waits for the answer and registers anew when either
 * fails. Lookups and user confirmations use connections of their own. mutex_ guards socket_ and
 * stopping_ and is released during network calls, so the destructor can always step in.
 */
#include "server/directory_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "server/log.h"
#include "wsclient/frame.h"

namespace qzserver {

namespace {
constexpr int link_timeout = 10;
// Well inside the 60 seconds of silence the directory allows a registered server.
constexpr auto keep_alive_every = std::chrono::seconds(10);
}  // namespace

DirectoryLink::DirectoryLink(std::string host, uint16_t port, std::string key, ServerEntry self)
    : host_(std::move(host)), port_(port), key_(std::move(key)), self_(std::move(self)) {}

DirectoryLink::~DirectoryLink() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Shutdown wakes a keeper blocked on the socket but leaves the descriptor number taken. It
        // is closed after the join, when the keeper can no longer use it.
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    drop();
}

bool is_wildcard(const std::string& host) {
    return host.empty() || host == "0.0.0.0" || host == "*";
}

std::string advertised_host(const std::string& public_host, const std::string& bound_host) {
    if (!public_host.empty()) return public_host;
    return is_wildcard(bound_host) ? std::string() : bound_host;
}

// Callers hold mutex_, except the destructor, which runs this after the join. The -1 makes a
// second call harmless.
void DirectoryLink::drop() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

bool DirectoryLink::register_now(std::string& why) {
    int fd = connect_to(host_, port_, link_timeout);
    if (fd < 0) {
        why = "directory " + host_ + ":" + std::to_string(port_) + " unreachable";
        return false;
    }
    auto halves = offer_handshake(fd);
    Reply payload;
    // The field order must match what the directory reads: name, ip, port, port2, text. The id
    // travels separately, as the caller of peer_call().
    payload.string(self_.name).string(self_.ip).int16(static_cast<int16_t>(self_.port));
    payload.int16(static_cast<int16_t>(self_.port2)).string(self_.text);
    auto reply = halves ? peer_call(fd, *halves, key_, sub_register, self_.id, payload.body())
                        : std::nullopt;
    if (!reply || reply->status != status_ok) {
        ::close(fd);
        why = !reply ? "directory did not accept the registration (wrong deployment key?)"
              : reply->status == status_in_use
                  ? "server id " + std::to_string(self_.id) + " is registered already"
                  : "directory refused the registration";
        return false;
    }
    // The old connection is replaced after the new one is accepted, so a failed attempt leaves
    // socket_ as it was.
    std::lock_guard lock(mutex_);
    drop();
    socket_ = fd;
    return true;
}

// Call it once, as assigning to a running std::thread terminates the program.
void DirectoryLink::start_keeper() {
    thread_ = std::thread(&DirectoryLink::keeper, this);
}

void DirectoryLink::keeper() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, keep_alive_every, [&] { return stopping_; });
        if (stopping_) break;
        int fd = socket_;
        lock.unlock();
        bool alive = false;
        // After a failed registration fd is -1, which skips the exchange and goes straight to
        // another attempt.
        if (fd >= 0 && Reply().int32(0x5001A).send(fd, 64)) {
            try {
                FrameReader in(fd, 64);
                alive = in.int32() == 1;
            } catch (...) {
            }
        }
        if (!alive) {
            {
                std::lock_guard relock(mutex_);
                if (stopping_) break;
                // Closed before registering again, because the directory keeps the id taken while
                // the old connection is open.
                drop();
            }
            std::string why;
            if (!register_now(why)) log_line("directory: " + why);
        }
        lock.lock();
    }
}

std::optional<std::vector<ServerEntry>> DirectoryLink::list() {
    return fetch_directory(host_, port_);
}

// Reads the directory afresh; an unreadable directory and an unknown id both give nothing.
std::optional<ServerEntry> DirectoryLink::lookup(int32_t server_id) {
    auto list = fetch_directory(host_, port_);
    if (!list) return std::nullopt;
    for (auto& e : *list) {
        if (e.id == server_id) return e;
    }
    return std::nullopt;
}

bool DirectoryLink::confirm_user(const ServerEntry& server, const std::string& division,
                                 int32_t user_id, const std::string& client_ip) {
    int fd = connect_to(server.ip, server.port, link_timeout);
    if (fd < 0) return false;
    // Stays false on a failed handshake, a missing reply or another status, so doubt counts as not
    // confirmed.
    bool ok = false;
    if (auto halves = offer_handshake(fd)) {
        Reply payload;
        payload.string(division).int32(user_id).string(client_ip);
        auto reply = peer_call(fd, *halves, key_, sub_confirm, self_.id, payload.body());
        ok = reply && reply->status == status_ok;
    }
    ::close(fd);
    return ok;
}

}  // namespace qzserver
