// The group server's sessions and their UDP channel. Each session has its own numbered
// notification frames (from 0); at most one is unacknowledged at a time and it is sent again
// until the client acknowledges it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qzrt/dynamic.h"

namespace qzserver {

// A user as the group protocol names one: work server, division and user number identify;
// the rest is what the user's login said.
struct GroupUser {
    int32_t sid = 0;
    std::string dcode;
    std::string dname;
    int32_t id = 0;
    std::string code;
    std::string name;
    bool same(const GroupUser& o) const { return sid == o.sid && dcode == o.dcode && id == o.id; }
};

struct GroupSession {
    GroupUser user;
    std::string client_n, client_e;      // the client's public key, for every later request
    std::optional<sockaddr_in> address;  // where its keep-alives come from
    int32_t next_frame = 0;              // number the next queued frame gets
    std::deque<qzrt::CMapData> queue;    // the front is the one in flight
    int64_t last_sent_ms = 0;
};

class GroupNotifier {
  public:
    // Binds the UDP socket (port 0 picks one). Throws std::runtime_error.
    GroupNotifier(const std::string& host, uint16_t port);
    ~GroupNotifier();

    uint16_t port() const { return port_; }
    void start();
    void stop();

    // A new session for user; earlier sessions of the same user end.
    std::string begin(const GroupUser& user, std::string client_n, std::string client_e);
    // A copy of the session, when it is live.
    std::optional<GroupSession> find(const std::string& session);
    // Queues map for every live session of user; "msgframeid" is filled per session.
    void push(const GroupUser& user, const qzrt::CMapData& map);

  private:
    void loop();
    void handle(const uint8_t* data, size_t n, const sockaddr_in& from);
    void send_head(GroupSession& s);
    void send(const sockaddr_in& to, int16_t command, qzrt::ISerialDynamic* payload);

    int socket_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::map<std::string, GroupSession> sessions_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace qzserver
