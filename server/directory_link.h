// A work server's tie to the directory: it registers itself (and keeps the registration
// alive on an open connection the directory watches), looks other servers up, and asks a
// user's own server to confirm that user for a foreign access.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/peer_link.h"

namespace qzserver {

// An address that names every interface of this machine, which no client can reach.
bool is_wildcard(const std::string& host);
// The address a server hands to clients: public_host when given, else the address it is
// bound to unless that is a wildcard; empty then, and the directory takes the address it
// sees the server come from.
std::string advertised_host(const std::string& public_host, const std::string& bound_host);

class DirectoryLink {
  public:
    DirectoryLink(std::string host, uint16_t port, std::string key, ServerEntry self);
    ~DirectoryLink();

    // Registers now; false with a reason when the directory refuses or cannot be reached.
    bool register_now(std::string& why);
    // Keeps the registration alive from a thread of its own, registering again after a break.
    void start_keeper();

    std::optional<ServerEntry> lookup(int32_t server_id);
    // Every entry the directory lists; nothing when it cannot be read.
    std::optional<std::vector<ServerEntry>> list();
    // True when server confirms that (division, user_id) has a live session from client_ip.
    bool confirm_user(const ServerEntry& server, const std::string& division, int32_t user_id,
                      const std::string& client_ip);

  private:
    void keeper();
    void drop();

    std::string host_;
    uint16_t port_;
    std::string key_;
    ServerEntry self_;
    int socket_ = -1;  // the registration connection
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qzserver
