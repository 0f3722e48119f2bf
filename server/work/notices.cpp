/*
 * Keeps each user's waiting notices in qz_notice, first in, first out: push adds one up to a
 * limit, oldest reads without removing, and remove deletes by id.
 */
#include "server/work/notices.h"

namespace qzserver {

bool Notices::push(const UserKey& to, const std::string& body, int64_t now) {
    bool stored = false;
    db_.transaction([&] {
        auto n = db_.query("select count(*) from qz_notice where div = ?1 and user_id = ?2",
                           {to.division, int64_t{to.user_id}});
        // Leaves only the lambda: nothing is inserted, stored stays false and push returns that.
        if (int_of(n.at(0).at(0)) >= max_per_user) return;
        db_.execute("insert into qz_notice (div, user_id, body, created) values (?1, ?2, ?3, ?4)",
                    {to.division, int64_t{to.user_id}, Blob{body}, now});
        stored = true;
    });
    return stored;
}

std::optional<PendingNotice> Notices::oldest(const UserKey& user) {
    // Polls never wait behind a client's statements.
    auto rows = db_.read(
        "select id, body, (select count(*) from qz_notice where div = ?1 and user_id = ?2)"
        " from qz_notice where div = ?1 and user_id = ?2 order by id limit 1",
        {user.division, int64_t{user.user_id}});
    if (rows.empty()) return std::nullopt;
    // The third column counts all of the user's notices, this one included, so it is at least 1.
    return PendingNotice{int_of(rows[0][0]), static_cast<int32_t>(int_of(rows[0][2])),
                         text_of(rows[0][1])};
}

void Notices::remove(int64_t id) {
    db_.execute("delete from qz_notice where id = ?1", {id});
}

}  // namespace qzserver
