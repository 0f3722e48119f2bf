// Friend presence across the work servers of the directory.
//
// The online query (0x50006) answers for every friend of the requester: friends of this
// server from its sessions, friends of another work server by asking that server, once per
// query for all its users in the list, all servers at once, within query_limit; the friends
// of a server that does not answer in time are reported offline.
//
// A login (1) or logout (0) of a user here is queued as 0x50007 for the user's online friends
// here at once, and sent to every other work server of the directory, which queues it for
// its own users who have the user as a friend. Each server has a lane of its own: one cut
// off delays only its own lane, whose changes are kept (the latest state per user) and sent
// again until they go through.
//
// Between servers (relay.h):
//   presence        int32 N, N × (string division, int32 user id, int32 state): changes of
//                   the caller's users. Reply: empty.
//   presence_query  int32 N, N × (string division, int32 user id). Reply: ceil(N / 8) bytes,
//                   bit i (of byte i / 8, lowest bit first) set when user i is online.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/net/wire.h"
#include "server/work/relay.h"
#include "server/work/work_context.h"

namespace qzserver {

class Presence {
  public:
    static constexpr auto query_limit = std::chrono::milliseconds(2000);
    // How long a lane waits after a failed delivery before it tries again.
    static constexpr auto retry_after = std::chrono::milliseconds(1000);
    // Changes a lane keeps for a server that cannot be reached; more are dropped.
    static constexpr size_t max_pending = 20000;

    explicit Presence(const WorkPlace& place);
    ~Presence();
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

    // A user of this server logged in (state 1) or out (state 0).
    void changed(const UserKey& user, int32_t state);
    // Queues 0x50007 for the online users here who have user of server_id as a friend.
    void notify_here(int32_t server_id, const UserKey& user, int32_t state);

    // 0x50006 from a session; false when the connection is to be closed.
    bool answer(const Requester& r, FrameReader& in);
    // A presence or presence_query call of another work server: the reply payload, or
    // nothing to refuse it.
    std::optional<std::string> receive(const Delivered& d);

  private:
    struct Lane;
    void dispatch();
    void run_lane(int32_t server_id, Lane& lane);

    WorkPlace place_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<UserKey, int32_t> incoming_;  // changes not yet handed to the lanes
    std::map<int32_t, std::unique_ptr<Lane>> lanes_;
    std::thread dispatcher_;
};

}  // namespace qzserver
