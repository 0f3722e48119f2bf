// The administration family of UserRequests (user_requests.h): notices, broadcasts, accounts
// and statistics, for administrators only.
#include "server/work/user_request_codes.h"
#include "server/work/user_requests.h"

namespace qzserver {

using namespace user_requests;

bool UserRequests::admin_notice(const Requester& r, FrameReader& in) {
    // Read before the rights check, so that a refused request is also taken off the stream and the
    // next one starts at its own first byte. The other handlers here that take arguments do the
    // same.
    std::string text = in.string(max_text);
    Reply out;
    if (!is_admin(r)) {
        out.int32(code_admin_text_refused).string(reason("非管理员用户"));
    } else {
        // The notice is a single row under the key 'notice': the first call inserts it, later ones
        // replace its text.
        place_.scopes.main().execute(
            "insert into sys_config values ('notice', ?1) on conflict (k) do update set v = "
            "excluded.v",
            {text});
        out.int32(code_admin_text_ok);
    }
    return out.send(r.socket, 1024);
}

bool UserRequests::admin_broadcast(const Requester& r, FrameReader& in) {
    int16_t kind = in.int16();
    // A caller without rights and an unknown kind get the same answer, a bare 0.
    if (!is_admin(r) || (kind != 1 && kind != 2)) return Reply().int32(0).send(r.socket, 1024);
    place_.scopes.main().transaction([&] {
        for (const UserKey& u : place_.sessions.users()) {
            if (kind == 1) {
                offers_.queue(u, Reply().int32(code_files_changed).int32(0).body());
            } else {
                auto account = place_.accounts.find(u.division, u.user_id);
                // A forced logout passes over administrators, the sender included, and users whose
                // account is not found. Disabled accounts are still reached, because find does not
                // filter by status.
                if (account && !account->is_admin)
                    offers_.queue(u, Reply().int32(code_forced_logout).body());
            }
        }
    });
    return Reply().int32(code_admin_kind + 1).send(r.socket, 1024);
}

bool UserRequests::admin_user_notice(const Requester& r, FrameReader& in) {
    int32_t user_id = in.int32();
    int32_t what = in.int32();
    Reply out;
    // The request names only a user id, while a UserKey also needs the division, which comes from
    // this row. The result is not used until the rights check has passed.
    auto rows = place_.scopes.main().query("select div from qz_account where user_id = ?1",
                                           {int64_t{user_id}});
    if (!is_admin(r)) {
        out.int32(code_admin_pair + 2).string(reason("非管理员用户"));
    } else if (rows.empty() || what < 1 || what > 3) {
        // A value of what outside 1 to 3 gets the same answer as an unknown user.
        out.int32(code_admin_pair + 2).string(reason("无此用户"));
    } else {
        UserKey u{text_of(rows[0][0]), user_id};
        Reply notice;
        // what is known to be 1, 2 or 3 here, so exactly one of these fills the notice. The number
        // of zeros after the code differs by kind.
        if (what == 1) notice.int32(code_forced_logout);
        if (what == 2) notice.int32(code_files_changed).int32(0);
        if (what == 3) notice.int32(code_files_changed_2).int32(0).int32(0);
        if (offers_.queue(u, notice.body())) {
            out.int32(code_admin_pair + 1);
        } else {
            out.int32(code_admin_pair + 2).string(reason("消息队列已满"));
        }
    }
    return out.send(r.socket, 1024);
}

// Enables (mode 1) or disables (mode 0) an account by setting its status to 1 or 3; 3 is the value
// Accounts::verify turns away. This stops new logins only: no logout is queued here, which takes
// admin_user_notice with what set to 1.
bool UserRequests::admin_account(const Requester& r, FrameReader& in) {
    int32_t mode = in.int32();
    int32_t user_id = in.int32();
    // The third number is not used, but it must be read to keep the stream in step.
    in.int32();
    Reply out;
    if (!is_admin(r)) {
        // Changing one's own account is refused, so administrators cannot lock themselves out with
        // this request.
        out.int32(code_admin_mode + 2).string(reason("非管理员用户"));
    } else if ((mode != 0 && mode != 1) || user_id == r.session->user.user_id) {
        out.int32(code_admin_mode + 2).string(reason("不支持的操作"));
    } else {
        int64_t changed =
            place_.scopes.main().execute("update qz_account set status = ?1 where user_id = ?2",
                                         {int64_t{mode == 1 ? 1 : 3}, int64_t{user_id}});
        // SQLite counts matched rows, even when the value stays the same, so enabling an enabled
        // account still succeeds and 0 means no such user.
        if (changed == 1) {
            out.int32(code_admin_mode + 1);
        } else {
            out.int32(code_admin_mode + 2).string(reason("无此用户"));
        }
    }
    return out.send(r.socket, 1024);
}

bool UserRequests::statistics(const Requester& r) {
    if (!is_admin(r)) return Reply().int32(0).send(r.socket, 4096);
    auto& db = place_.scopes.main();
    auto count = [&](const char* sql) {
        return static_cast<int32_t>(int_of(db.query(sql).at(0).at(0)));
    };
    Reply out;
    out.int32(code_statistics).int32(place_.server_id);
    out.int32(static_cast<int32_t>(place_.sessions.size()));
    out.int32(count("select count(*) from qz_account"));
    out.int32(count("select count(*) from sys_division"));
    out.int32(count("select count(*) from SYS_UPFILE"));
    out.int32(count("select count(*) from t_recv_files"));
    out.int32(count("select count(*) from qz_sent_file"));
    out.int32(count("select count(*) from qz_notice"));
    // The session count and the six table counts above fill places 1 to 7; these 15 zeros fill 8
    // to 22, so the list of divisions starts at a fixed offset.
    for (int i = 8; i < 23; ++i) out.int32(0);
    // The code comes last because it is not sent, only compared with the sessions' divisions. At
    // most 50 divisions are listed, though the count above covers them all.
    auto divisions = db.query(
        "select d.name, (select count(*) from qz_account a where a.div = d.code),"
        " (select count(*) from t_recv_files t where t.to_div = d.code), d.code"
        " from sys_division d order by d.code limit 50");
    out.int32(static_cast<int32_t>(divisions.size()));
    for (const auto& d : divisions) {
        int32_t online = 0;
        // The users are fetched anew for each division, so logins during the loop can make these
        // numbers differ from the total already written.
        for (const UserKey& u : place_.sessions.users())
            if (u.division == text_of(d[3])) ++online;
        // The online count goes between the accounts and the received files, so the order sent is
        // not the order of the query's columns.
        out.string(text_of(d[0])).int32(static_cast<int32_t>(int_of(d[1]))).int32(online);
        out.int32(static_cast<int32_t>(int_of(d[2])));
    }
    for (int i = 0; i < 4; ++i) out.int32(0);
    return out.send(r.socket, 4096);
}

}  // namespace qzserver
