// Live sessions of a work server: one per logged-in session connection, known by its user
// and by its two key halves (which attached connections must prove).
//
// A second login of a user whose session is live is decided by the server's setting:
// refuse (the new login gets 0xF002) or replace (the new login wins; the old session's next
// poll carries 0x50017 with the new login's address, and that connection is then closed).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/net/byte_budget.h"

namespace qzserver {

enum class SecondLogin { refuse, replace };

// What one session may hold: connections attached to it, and bytes buffered of its requests
// and replies over all its connections (--max-session-bytes).
struct SessionLimits {
    size_t attached = 64;
    size_t buffered = size_t{16} << 20;
};

struct UserKey {
    std::string division;
    int32_t user_id = 0;
    auto operator<=>(const UserKey&) const = default;
};

struct Session {
    explicit Session(const SessionLimits& limits) : buffered(limits.buffered) {}
    UserKey user;
    std::string user_name;  // GBK
    std::string key;        // client half then server half, 16 bytes
    std::string ip;         // of the session connection
    // The largest frame the client of this session may hold a buffer for: the least
    // "maxtransbyte" the setting had since the login, as the client reads it once after login.
    // Replies to the session and its attached connections come in frames no larger.
    uint32_t max_trans() const { return max_trans_.load(); }
    // Called with the setting's value before each request.
    void hold_at_most(uint32_t max_trans);

    ByteBudget buffered;  // shared by the session connection and the attached ones
    // Upload grants open on all its connections; each holds a temporary file.
    std::atomic<size_t> upload_grants{0};

    // Set when a later login replaced this one: the address that goes with 0x50017.
    std::optional<std::string> replaced_by() const;

  private:
    friend class Sessions;
    std::atomic<uint32_t> max_trans_{4096};
    mutable std::mutex mutex_;
    std::optional<std::string> replaced_by_;
    size_t attached_ = 0;
};

class Sessions {
  public:
    explicit Sessions(SecondLogin rule, const SessionLimits& limits = {})
        : rule_(rule), limits_(limits) {}

    // Starts a session; nullptr when the user already has a live one and the rule refuses.
    std::shared_ptr<Session> begin(const UserKey& user, const std::string& user_name,
                                   const std::string& key, const std::string& ip,
                                   uint32_t max_trans);
    // Ends the session (its connection closed); a replaced session is already gone.
    void end(const std::shared_ptr<Session>& session);
    // The live session whose key halves these are.
    std::shared_ptr<Session> by_key(const std::string& key);
    // Counts one more connection attached to the session; false when it has all it may.
    bool attach(Session& session);
    void detach(Session& session);
    // True when the user has a live session whose connection comes from ip.
    bool live_from(const UserKey& user, const std::string& ip);
    // True when the user has a live session.
    bool online(const UserKey& user);
    // The users with a live session.
    std::vector<UserKey> users();
    size_t size();

  private:
    SecondLogin rule_;
    SessionLimits limits_;
    std::mutex mutex_;
    std::map<UserKey, std::shared_ptr<Session>> by_user_;
    std::map<std::string, std::shared_ptr<Session>> by_key_;
};

}  // namespace qzserver
