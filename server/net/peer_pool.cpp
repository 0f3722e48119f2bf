/*
 * Makes calls to other servers over connections that are kept between calls. PeerPool::call takes
 * an idle link for the address or opens one, runs a single exchange, and puts the link back only
 * after a reply with status_ok. A link in use is out of the idle map, so the mutex guards just the
 * map and no network wait happens under it. Each link carries its own halves and call count, which
 * must advance in step with the other side.
 */
#include "server/net/peer_pool.h"

#include <unistd.h>

#include <algorithm>

namespace qzserver {

namespace {
constexpr int link_timeout = 10;

std::string address_of(const std::string& host, uint16_t port) {
    return host + ":" + std::to_string(port);
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// What is left of the deadline; nothing without one.
std::optional<std::chrono::microseconds> left(const Deadline& deadline) {
    // Measured on the real steady clock, not on the pool's now_, which only ages idle links. The
    // result turns negative once the deadline has passed.
    if (!deadline) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::microseconds>(*deadline -
                                                                 std::chrono::steady_clock::now());
}

// Sends and receives on socket wait no longer than wait, or the link's own time-out.
void bound_waits(int socket, std::optional<std::chrono::microseconds> wait) {
    if (!wait) return set_timeouts(socket, link_timeout, link_timeout);
    wait_at_most(socket, *wait);
}
}  // namespace

PeerPool::PeerPool(std::string key, int32_t caller, SteadyClock now)
    : key_(std::move(key)), caller_(caller), now_(std::move(now)) {}

PeerPool::~PeerPool() {
    // Closes idle links only; a link taken by a running call is not in the map, so calls must have
    // ended before destruction.
    for (auto& [address, links] : idle_)
        for (auto& l : links) ::close(l.socket);
}

std::optional<PeerPool::Link> PeerPool::take(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(address);
    if (it == idle_.end()) return std::nullopt;
    auto& links = it->second;
    const auto now = now_();
    while (!links.empty()) {
        // The link returned last is tried first, being the least likely to have been dropped by
        // the other side. One idle for 19 s is used; at 20 s it is closed and the next older one
        // looked at.
        Link l = links.back();
        links.pop_back();
        if (now - l.used < idle_limit) return l;
        ::close(l.socket);
    }
    return std::nullopt;
}

void PeerPool::give_back(const std::string& address, Link link) {
    link.used = now_();
    std::lock_guard lock(mutex_);
    auto& links = idle_[address];
    // Four links may wait per address; a fifth coming back from parallel calls is closed.
    if (links.size() >= idle_per_server) {
        ::close(link.socket);
        return;
    }
    links.push_back(link);
}

size_t PeerPool::idle(const std::string& host, uint16_t port) {
    std::lock_guard lock(mutex_);
    // Looked up with find, since operator[] would add an entry for every address asked about.
    auto it = idle_.find(address_of(host, port));
    return it == idle_.end() ? 0 : it->second.size();
}

std::optional<PeerPool::Link> PeerPool::open(const std::string& host, uint16_t port,
                                             const Deadline& deadline) {
    // Under a deadline the connect and the handshake each wait only what is left of it.
    int fd = deadline ? connect_within(host, port,
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::max(*left(deadline), std::chrono::microseconds(0))))
                      : connect_to(host, port, link_timeout);
    if (fd < 0) return std::nullopt;
    if (deadline) {
        if (left(deadline)->count() <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        // Without a deadline this is not needed: connect_to has already set link_timeout on the
        // socket.
        bound_waits(fd, left(deadline));
    }
    auto halves = offer_handshake(fd);
    if (!halves) {
        ::close(fd);
        return std::nullopt;
    }
    return Link{fd, *halves, {}};
}

std::optional<PeerReply> PeerPool::exchange(Link& link, int16_t sub, const std::string& payload) {
    auto reply = peer_call(link.socket, link.halves, key_, sub, caller_, payload);
    // Advanced only after the exchange, because the reply's proof covers the same number as the
    // request's. A failed exchange counts too, but its link is closed by finish.
    ++link.halves.call;
    return reply;
}

std::optional<PeerReply> PeerPool::call(const std::string& host, uint16_t port, int16_t sub,
                                        const std::string& payload, Deadline deadline) {
    const std::string address = address_of(host, port);
    auto expired = [&] { return deadline && left(deadline)->count() <= 0; };
    // A connection goes back to the pool with the link's own time-outs.
    auto finish = [&](Link& link, const std::optional<PeerReply>& reply) {
        // A refusal ends the connection on the other side.
        if (reply && reply->status == status_ok) {
            if (deadline) bound_waits(link.socket, std::nullopt);
            give_back(address, link);
        } else {
            ::close(link.socket);
        }
    };
    if (expired()) return std::nullopt;
    if (auto kept = take(address)) {
        if (deadline) bound_waits(kept->socket, left(deadline));
        auto reply = exchange(*kept, sub, payload);
        finish(*kept, reply);
        // A refusal is an answer and is not retried; only a missing reply falls through to a fresh
        // connection. The other side may have acted on a call whose reply was lost, so a call can
        // be carried out twice.
        if (reply || expired()) return reply;
    }
    auto fresh = open(host, port, deadline);
    if (!fresh) return std::nullopt;
    if (deadline) {
        if (expired()) {
            ::close(fresh->socket);
            return std::nullopt;
        }
        // The handshake used part of the time, so the waits are cut again to what remains.
        bound_waits(fresh->socket, left(deadline));
    }
    auto reply = exchange(*fresh, sub, payload);
    finish(*fresh, reply);
    return reply;
}

}  // namespace qzserver
