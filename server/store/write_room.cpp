/*
 * Works out how much a caller's SQL may still add, and records what commits added or freed. The
 * constructor loads the stored amounts into a map in memory; from then on allowance reads only the
 * map, while charge changes the map first and the table after it. The mutex guards just the map,
 * so neither the disk probe nor the table write runs under it.
 */
#include "server/store/write_room.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <limits>

#include "platform/text.h"

namespace qzserver {

WriteRoom::FreeRoom WriteRoom::free_room_of(std::filesystem::path folder) {
    return [folder = std::move(folder)]() -> std::optional<int64_t> {
        struct statvfs s {};
        if (::statvfs(folder.c_str(), &s) != 0) return std::nullopt;
        // Blocks open to unprivileged processes, counted in units of f_frsize. When statvfs fails,
        // allowance sets no disk bound.
        return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize);
    };
}

WriteRoom::WriteRoom(WriteRoomLimits limits, FreeRoom free_room, Database* book)
    : limits_(limits), free_room_(std::move(free_room)), book_(book) {
    if (!book_) return;
    book_->script(
        "create table if not exists qz_sql_usage (user_id integer primary key, bytes integer "
        "not null)");
    for (const auto& row : book_->query("select user_id, bytes from qz_sql_usage"))
        used_[static_cast<int32_t>(int_of(row[0]))] = int_of(row[1]);
}

WriteRoom::Allowance WriteRoom::allowance(const SqlCaller& caller, int64_t pending) const {
    Allowance a;
    a.bytes = std::numeric_limits<int64_t>::max();
    if (!caller.admin) {
        std::lock_guard lock(mutex_);
        auto it = used_.find(caller.user_id);
        int64_t used = (it == used_.end() ? 0 : it->second) + pending;
        a.bytes = std::max<int64_t>(0, limits_.quota - used);
        // The shift turns bytes into MB: the default quota of 67108864 shows as 64.
        a.refusal = platform::gbk("SQL 写入已达每个用户的配额 (") +
                    std::to_string(limits_.quota >> 20) + platform::gbk(" MB)，请先删除不用的数据");
    }
    // With 328 MB free and 128 MB reserved, 200 MB remain and half of that, 100 MB, may be added.
    if (auto free = free_room_ ? free_room_() : std::nullopt) {
        // What a transaction adds goes to the log first and then into the file: twice.
        int64_t room = std::max<int64_t>(0, (*free - limits_.reserve) / 2);
        // On a tie the disk's message wins, since a larger quota would not help then.
        if (room <= a.bytes) {
            a.bytes = room;
            a.refusal = platform::gbk("服务器磁盘空间不足，暂不接受 SQL 写入，删除数据仍然可以");
        }
    }
    return a;
}

void WriteRoom::charge(int32_t user, int64_t bytes) {
    if (bytes == 0) return;
    {
        std::lock_guard lock(mutex_);
        int64_t& used = used_[user];
        used = std::max<int64_t>(0, used + bytes);
    }
    if (!book_) return;
    // Added, not set, so that charges written in another order still sum up. A book that
    // cannot be written lags behind; the count here stays right.
    try {
        book_->execute(
            "insert into qz_sql_usage (user_id, bytes) values (?1, max(0, ?2)) on conflict "
            "(user_id) do update set bytes = max(0, bytes + ?2)",
            {int64_t{user}, bytes});
    } catch (const DbError&) {
    }
}

}  // namespace qzserver
