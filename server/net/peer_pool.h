// Open connections to other servers, kept for the next call so that a call costs one
// exchange rather than a connect, a handshake and an exchange. A connection carries one
// exchange at a time; each call's proof covers its number on the connection (Halves::call),
// so a recorded call cannot be played again on the same connection either.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/net/peer_link.h"

namespace qzserver {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class PeerPool {
  public:
    // Idle connections are closed after idle_limit, before the other side (which drops a
    // silent, unproven connection after 30 s) would.
    static constexpr auto idle_limit = std::chrono::seconds(20);
    static constexpr size_t idle_per_server = 4;

    PeerPool(std::string key, int32_t caller, SteadyClock now);
    ~PeerPool();
    PeerPool(const PeerPool&) = delete;
    PeerPool& operator=(const PeerPool&) = delete;

    // One call to the server at host:port. A kept connection that fails is dropped and the
    // call made once more on a fresh one (the other side may have closed it meanwhile). With
    // a deadline, no step waits beyond it, and nothing is tried once it has passed.
    std::optional<PeerReply> call(
        const std::string& host, uint16_t port, int16_t sub, const std::string& payload,
        std::optional<std::chrono::steady_clock::time_point> deadline = {});
    // Connections now kept for host:port.
    size_t idle(const std::string& host, uint16_t port);

  private:
    struct Link {
        int socket = -1;
        Halves halves;
        std::chrono::steady_clock::time_point used;
    };
    std::optional<Link> take(const std::string& address);
    void give_back(const std::string& address, Link link);
    static std::optional<Link> open(
        const std::string& host, uint16_t port,
        const std::optional<std::chrono::steady_clock::time_point>& deadline);
    std::optional<PeerReply> exchange(Link& link, int16_t sub, const std::string& payload);

    const std::string key_;
    const int32_t caller_;
    SteadyClock now_;
    std::mutex mutex_;
    std::map<std::string, std::vector<Link>> idle_;
};

}  // namespace qzserver
