// What clients' SQL may add to the stores: a quota for each user, and a reserve of the data
// folder's free room that only the server's own writes may use. As a file system keeps blocks
// for its administrator, the server keeps room for chats, notices and offers, and for what a
// delete itself writes, when users' SQL has filled the rest.
//
// A store charges a user the pages in use that a statement of theirs added (a delete gives
// them back) and lets a statement grow the file only as far as the smaller of the two allows.
// The amounts used are kept in the private table qz_sql_usage of the main store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "server/store/database.h"

namespace qzserver {

struct WriteRoomLimits {
    int64_t quota = int64_t{64} << 20;     // bytes one user's SQL may add; administrators: none
    int64_t reserve = int64_t{128} << 20;  // free bytes of the data folder kept for the server
};

class WriteRoom {
  public:
    // The free bytes of the data folder, or nothing when they cannot be told.
    using FreeRoom = std::function<std::optional<int64_t>()>;
    static FreeRoom free_room_of(std::filesystem::path folder);

    // book: the SQLite store that keeps the amounts used, or none (they last as long as this).
    WriteRoom(WriteRoomLimits limits, FreeRoom free_room, Database* book = nullptr);

    // How many bytes caller's SQL may add now, on top of pending bytes not yet committed,
    // and what a statement stopped at that bound is told (GBK).
    struct Allowance {
        int64_t bytes = 0;
        std::string refusal;
    };
    Allowance allowance(const SqlCaller& caller, int64_t pending) const;
    // Bytes added by a committed change of user's; negative when it freed some.
    void charge(int32_t user, int64_t bytes);

  private:
    WriteRoomLimits limits_;
    FreeRoom free_room_;
    Database* book_;
    mutable std::mutex mutex_;
    std::map<int32_t, int64_t> used_;
};

}  // namespace qzserver
