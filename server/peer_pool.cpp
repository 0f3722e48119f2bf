/*
 * Makes calls to peers over kept connections, grouped by "host:port". A call uses the most
 * recently returned idle link if one is young enough, and otherwise connects and does a handshake.
 * A link is either in idle_ or held by a single call, so mutex_ guards only the map and no connect
 * or exchange runs under it.
 */
#include "server/peer_pool.h"

#include <unistd.h>

namespace qzserver {

namespace {
constexpr int link_timeout = 10;

std::string address_of(const std::string& host, uint16_t port) {
    return host + ":" + std::to_string(port);
}
}  // namespace

PeerPool::PeerPool(std::string key, int32_t caller, SteadyClock now)
    : key_(std::move(key)), caller_(caller), now_(std::move(now)) {}

PeerPool::~PeerPool() {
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
        Link l = links.back();
        links.pop_back();
        // A link idle for exactly idle_limit is already too old and is closed; the search then
        // goes on with the one returned before it.
        if (now - l.used < idle_limit) return l;
        ::close(l.socket);
    }
    return std::nullopt;
}

void PeerPool::give_back(const std::string& address, Link link) {
    link.used = now_();
    std::lock_guard lock(mutex_);
    auto& links = idle_[address];
    if (links.size() >= idle_per_server) {
        ::close(link.socket);
        return;
    }
    links.push_back(link);
}

size_t PeerPool::idle(const std::string& host, uint16_t port) {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(address_of(host, port));
    return it == idle_.end() ? 0 : it->second.size();
}

std::optional<PeerPool::Link> PeerPool::open(const std::string& host, uint16_t port) {
    int fd = connect_to(host, port, link_timeout);
    if (fd < 0) return std::nullopt;
    auto halves = offer_handshake(fd);
    if (!halves) {
        ::close(fd);
        return std::nullopt;
    }
    return Link{fd, *halves, {}};
}

std::optional<PeerReply> PeerPool::exchange(Link& link, int16_t sub, const std::string& payload) {
    auto reply = peer_call(link.socket, link.halves, key_, sub, caller_, payload);
    // Counted even when no reply came, and kept in the link when it returns to the pool, because
    // the next proof covers this number and the other side counts as well.
    ++link.halves.call;
    return reply;
}

std::optional<PeerReply> PeerPool::call(const std::string& host, uint16_t port, int16_t sub,
                                        const std::string& payload) {
    const std::string address = address_of(host, port);
    if (auto kept = take(address)) {
        auto reply = exchange(*kept, sub, payload);
        // A refusal ends the connection on the other side.
        if (reply && reply->status == status_ok)
            give_back(address, *kept);
        else
            ::close(kept->socket);
        // A refusal is an answer too, so it is returned without a second try; only a missing or
        // unproven reply leads to the fresh connection.
        if (reply) return reply;
    }
    auto fresh = open(host, port);
    if (!fresh) return std::nullopt;
    auto reply = exchange(*fresh, sub, payload);
    if (reply && reply->status == status_ok)
        give_back(address, *fresh);
    else
        ::close(fresh->socket);
    return reply;
}

}  // namespace qzserver
