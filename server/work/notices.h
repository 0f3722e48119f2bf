// Per-user queues of notices waiting for the user's next poll, kept in the work database so
// that they outlive a restart. A body is the notice as it goes on the wire: its code, then
// its fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/store/database.h"
#include "server/work/sessions.h"

namespace qzserver {

struct PendingNotice {
    int64_t id = 0;
    int32_t waiting = 0;  // notices waiting, this one included
    std::string body;
};

class Notices {
  public:
    // A user's queue holds at most this many; more are refused so one sender cannot fill the disk.
    static constexpr int64_t max_per_user = 1000;

    explicit Notices(Database& db) : db_(db) {}
    // False when the user's queue is full.
    bool push(const UserKey& to, const std::string& body, int64_t now);
    std::optional<PendingNotice> oldest(const UserKey& user);
    // Called once the notice went out.
    void remove(int64_t id);

  private:
    Database& db_;
};

}  // namespace qzserver
