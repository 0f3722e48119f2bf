// A work server's tie to the directory: it registers itself (and keeps the registration
// alive on an open connection the directory watches), looks other servers up, and asks a
// user's own server to confirm that user for a foreign access.
//
// Look-ups answer from the list last fetched while it is younger than list_lifetime; a server
// missing from it (newly registered) or met at another address (moved) makes it fetched again
// at once. So a server the directory no longer lists is trusted at most list_lifetime after
// the list that named it was fetched.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/net/peer_link.h"
#include "server/net/peer_pool.h"

namespace qzserver {

// The directory marks group servers with this text; they are not work servers.
inline constexpr const char* group_server_text = "group";

// A user as the own work server keeps the account (texts GBK): what a confirmation and an
// identification carry, so that nobody's claim about a name is taken as it comes.
struct UserIdentity {
    std::string user_code;
    std::string user_name;
    std::string division_name;
};
std::string identity_payload(const UserIdentity& who);

// An address that names every interface of this machine, which no client can reach.
bool is_wildcard(const std::string& host);
// The address a server hands to clients: public_host when given, else the address it is
// bound to unless that is a wildcard; empty then, and the directory takes the address it
// sees the server come from.
std::string advertised_host(const std::string& public_host, const std::string& bound_host);

class DirectoryLink {
  public:
    static constexpr auto list_lifetime = std::chrono::seconds(5);

    DirectoryLink(std::string host, uint16_t port, std::string key, ServerEntry self,
                  SteadyClock now = std::chrono::steady_clock::now);
    ~DirectoryLink();

    // Registers now; false with a reason when the directory refuses or cannot be reached.
    bool register_now(std::string& why);
    // Keeps the registration alive from a thread of its own, registering again after a break.
    void start_keeper();

    // The entry of server_id, from the kept list while it is young enough.
    std::optional<ServerEntry> lookup(int32_t server_id);
    // The same, always asked of the directory (for an answer nobody can check by using it).
    std::optional<ServerEntry> lookup_now(int32_t server_id);
    // The entry of server_id when the directory lists it at ip; a kept entry at another
    // address is checked against a fresh list.
    std::optional<ServerEntry> listed_at(int32_t server_id, const std::string& ip);
    // Every entry the directory lists; nothing when it cannot be read.
    std::optional<std::vector<ServerEntry>> list();
    // One call to server over a kept connection; when it fails and a fresh list has the
    // server elsewhere, once more there. Nothing when unreachable or not proven. A call with
    // a deadline waits no longer and is not tried elsewhere.
    std::optional<PeerReply> call(
        const ServerEntry& server, int16_t sub, const std::string& payload,
        std::optional<std::chrono::steady_clock::time_point> deadline = {});
    // True when server confirms that (division, user_id) has a live session from client_ip.
    bool confirm_user(const ServerEntry& server, const std::string& division, int32_t user_id,
                      const std::string& client_ip);
    // The same, with who the user is as server keeps it; nothing when not confirmed.
    std::optional<UserIdentity> confirm_identity(const ServerEntry& server,
                                                 const std::string& division, int32_t user_id,
                                                 const std::string& client_ip);
    // Who (division, user_id) is, as server keeps the account; nothing when it has none.
    std::optional<UserIdentity> identify(const ServerEntry& server, const std::string& division,
                                         int32_t user_id);

  private:
    void keeper();
    void drop();
    std::optional<ServerEntry> find(int32_t server_id, bool fresh);

    std::string host_;
    uint16_t port_;
    std::string key_;
    ServerEntry self_;
    int socket_ = -1;  // the registration connection
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;

    SteadyClock now_;
    std::mutex list_mutex_;
    std::optional<std::vector<ServerEntry>> kept_;  // the last list fetched
    std::chrono::steady_clock::time_point kept_at_;
    PeerPool peers_;
};

}  // namespace qzserver
