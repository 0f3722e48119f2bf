// A work server's tie to the directory: it registers itself (and keeps the registration
// alive on an open connection the directory watches), looks other servers up, and asks a
// user's own server to confirm that user for a foreign access.
//
// Look-ups answer from the list last fetched while it is younger than list_lifetime; a server
// missing from it (newly registered) or met at another address (moved) makes it fetched again
// at once. So a server the directory no longer lists is trusted at most list_lifetime after
// the list that named it was fetched, while the directory answers.
//
// One fetch runs at a time, outside the list's lock. While it runs, a caller that finds its
// server in the kept list (however old) takes that entry; one that does not waits for the
// fetch, no longer than its deadline. When the directory does not answer, the kept list
// stands: a known address, even an old one, serves better than none. A caller with a known
// entry gives a fresh list at most stale_patience (half of what is left of its deadline at
// most, so that the call it looks up for keeps the rest); one without gives it what is left.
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
    // A directory answers a list within milliseconds; one that has not after this long counts
    // as not answering for a caller that holds an entry already.
    static constexpr auto stale_patience = std::chrono::milliseconds(500);
    // After the directory did not answer, the kept list stands this long before it is asked
    // again, so that not every look-up waits for it in turn.
    static constexpr auto ask_again_after = std::chrono::seconds(1);
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    DirectoryLink(std::string host, uint16_t port, std::string key, ServerEntry self,
                  SteadyClock now = std::chrono::steady_clock::now);
    ~DirectoryLink();

    // Registers now; false with a reason when the directory refuses or cannot be reached.
    bool register_now(std::string& why);
    // Keeps the registration alive from a thread of its own, registering again after a break.
    void start_keeper();

    // The entry of server_id, from the kept list while it is young enough; with a deadline,
    // found or not by then.
    std::optional<ServerEntry> lookup(int32_t server_id, Deadline deadline = {});
    // The same, always asked of the directory (for an answer nobody can check by using it);
    // the kept entry when the directory does not answer.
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
    std::optional<ServerEntry> find(int32_t server_id, bool fresh, Deadline deadline);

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
    std::mutex list_mutex_;  // guards what follows; never held across a fetch
    std::condition_variable list_fetched_;
    std::optional<std::vector<ServerEntry>> kept_;   // the last list fetched
    std::chrono::steady_clock::time_point kept_at_;  // when its fetch began
    bool fetching_ = false;
    uint64_t fetches_begun_ = 0;
    uint64_t fetches_ended_ = 0;
    // When the last fetch found the directory not answering; reset by one that succeeds.
    std::optional<std::chrono::steady_clock::time_point> failed_at_;
    PeerPool peers_;
};

}  // namespace qzserver
