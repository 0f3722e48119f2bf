/*
 * Answers the requests of logged-in users and the delivery calls of other work servers. A request
 * enters through one dispatcher, which first settles what a connection without a session may ask
 * and then picks a handler by code; the handler reads its arguments in wire order, asks the main
 * database, the session table, the directory or the offer and presence objects, and sends one
 * reply. A handler's result says whether the connection stays open, so a refusal that should not
 * cut the user off is sent as a normal reply.
 */
#include "server/work/user_requests.h"

#include <ctime>

#include "platform/text.h"
#include "server/net/log.h"
#include "server/work/user_request_codes.h"
#include "wsclient/errors.h"

namespace qzserver {

using namespace user_requests;

UserRequests::UserRequests(const WorkPlace& place)
    : place_(place), offers_(place), presence_(place) {
    // Runs before any request is served, and a table that exists keeps its notes. The primary key
    // is what the upsert in keyed names as its conflict target, so the two must change together.
    place_.scopes.main().script(
        "create table if not exists qz_note (div text not null, user_id integer not null,"
        " key text not null, value text, primary key (div, user_id, key));");
}

bool UserRequests::is_admin(const Requester& r) {
    // A foreign access has no session and so is no administrator. The right is looked up at each
    // call instead of being kept in the session.
    if (!r.session) return false;
    auto account = place_.accounts.find(r.session->user.division, r.session->user.user_id);
    return account && account->is_admin;
}

std::optional<bool> UserRequests::serve(int32_t code, const Requester& r, FrameReader& in) {
    // A foreign access of a confirmed user may ask for file facts; nothing else.
    if (!r.session) {
        // r.session is null in this whole branch, so a handler called from here must not use it;
        // file_info, keyed_list and list_query do not.
        if (code == code_file_info && r.foreign_user) return file_info(r, in);
        // Users of other servers pick people here too: divisions and their users only.
        if (code == code_keyed_list && r.foreign_user) return keyed_list(r, in);
        if (code == code_list_query && r.foreign_user) return list_query(r, in);
        // These codes are known but need a session: false ends the connection, while the empty
        // result below tells the caller that the code was not handled here.
        if (code == code_file_info || code == code_chat || code == code_register ||
            code == code_deliver || code == code_state)
            return false;
        return std::nullopt;
    }
    // From here on r.session is set, and the handlers use it without a check.
    switch (code) {
        case code_chat:
            return offers_.chat(r, in);
        case code_register:
            return offers_.register_sent_file(r, in);
        case code_deliver:
            return offers_.deliver_offer(r, in);
        case code_state:
            return offers_.set_state(r, in);
        case code_list_servers:
            return list_servers(r);
        case code_keyed_list:
            return keyed_list(r, in);
        case code_list_query:
            return list_query(r, in);
        case code_presence_query:
            return presence_.answer(r, in);
        case code_offer_flag:
            return offer_flag(r, in);
        case code_offer_count:
            return offer_count(r, in);
        case code_offer_ids:
            return offer_ids(r, in);
        case code_string_list:
            return string_list(r, in);
        case code_file_info:
            return file_info(r, in);
        case code_request_116:
            return user_online(r, in);
        case code_request_117:
            return clock(r);
        case code_request_118:
            return health(r);
        case code_group_address:
            return group_address(r);
        case code_admin_text:
            return admin_notice(r, in);
        case code_admin_kind:
            return admin_broadcast(r, in);
        case code_admin_pair:
            return admin_user_notice(r, in);
        case code_admin_mode:
            return admin_account(r, in);
        case code_statistics:
            return statistics(r);
        default:
            // The whole keyed range goes to one handler, which stores notes for 0x50030 and
            // answers the other codes with a reason.
            if (code >= code_keyed_first && code <= code_keyed_last) return keyed(r, code, in);
            return std::nullopt;
    }
}

bool UserRequests::serve_delivery(int socket, const std::string& ip, const Halves& halves,
                                  FrameReader& in) {
    // An empty d is a call that was not accepted. It matches none of the branches below, so
    // payload stays empty and the caller is told status_refused.
    auto d = accept_delivery(place_, in, halves, ip);
    std::optional<std::string> payload;
    if (d && (d->kind == Delivery::presence || d->kind == Delivery::presence_query))
        payload = presence_.receive(*d);
    else if (d && d->kind == Delivery::offer_states)
        payload = offers_.sent().receive(*d);
    else if (d)
        payload = offers_.receive(*d);
    // The status depends on whether there is a payload, not on its content: an empty string still
    // counts as accepted. The reply is sent in both cases, but the result is true only for an
    // accepted call whose reply went out.
    return send_peer_reply(socket, halves, place_.key, sub_deliver,
                           payload ? status_ok : status_refused, payload.value_or("")) &&
           payload.has_value();
}

void UserRequests::logged_in(const UserKey& user) {
    presence_.changed(user, 1);
}

void UserRequests::logged_out(const UserKey& user) {
    presence_.changed(user, 0);
}

bool UserRequests::list_servers(const Requester& r) {
    // This server comes first and with port 0, so the answer has at least one entry even without a
    // directory or when the directory gives no list. The loop below skips this server's own entry,
    // which would otherwise appear twice, and the group server, which is no work server.
    std::vector<ServerEntry> servers{{place_.server_id, place_.server_name, {}, {}, 0, 0}};
    if (place_.directory) {
        if (auto listed = place_.directory->list())
            for (auto& e : *listed)
                if (e.id != place_.server_id && e.text != group_server_text) servers.push_back(e);
    }
    Reply out;
    out.int32(static_cast<int32_t>(servers.size()));
    for (const auto& e : servers) out.int32(e.id).string(e.name).int32(e.port);
    return out.send(r.socket, r.max_trans);
}

namespace {

// A list answer: N, then each row through put.
template <class Put>
bool send_rows(int socket, uint32_t max_trans, const std::vector<Row>& rows, Put&& put) {
    // The row count goes out first, so put must write the same fields for every row and may not
    // skip one.
    Reply out;
    out.int32(static_cast<int32_t>(rows.size()));
    for (const auto& row : rows) put(out, row);
    return out.send(socket, max_trans);
}

}  // namespace

bool UserRequests::keyed_list(const Requester& r, FrameReader& in) {
    int32_t key = in.int32();
    // Ordering by code makes the limit predictable: beyond 10000 divisions the highest codes are
    // left out.
    auto rows = place_.scopes.main().query(
        "select code, name from sys_division where lvl = ?1 order by code limit ?2",
        {int64_t{key}, int64_t{max_list_items}});
    return send_rows(r.socket, r.max_trans, rows, [](Reply& out, const Row& row) {
        out.string(text_of(row[0])).string(text_of(row[1]));
    });
}

bool UserRequests::list_query(const Requester& r, FrameReader& in) {
    int32_t type = in.int32();
    std::string division = in.string(max_code);
    in.int32();
    in.int32();
    in.int32();
    // Each condition can be switched off by its own value: division "" with type 2 finds the users
    // of type 2 in every division, and type -1 with a division finds all its users.
    auto rows = place_.scopes.main().query(
        "select user_id, user_type, div, user_code, user_name from qz_account"
        " where (?1 = '' or div = ?1) and (?2 = -1 or user_type = ?2) order by user_id limit ?3",
        {division, int64_t{type}, int64_t{max_list_items}});
    return send_rows(r.socket, r.max_trans, rows, [&](Reply& out, const Row& row) {
        UserKey u{text_of(row[2]), static_cast<int32_t>(int_of(row[0]))};
        out.int32(u.user_id).int32(static_cast<int32_t>(int_of(row[1])));
        // Asked row by row, each time under the session table's lock, so a long list is not a
        // picture of a single moment.
        out.int32(place_.sessions.online(u) ? 1 : 0);
        out.string(text_of(row[3])).string(text_of(row[4]));
    });
}

bool UserRequests::offer_flag(const Requester& r, FrameReader& in) {
    int32_t record = in.int32();
    int32_t flag = in.int32();
    // The requester's division and id are part of the condition, so the record id of somebody
    // else's offer changes no row and is answered with 0. Any flag other than 0 is stored as 1.
    int64_t changed = place_.scopes.main().execute(
        "update t_recv_files set del_flag = ?1 where id = ?2 and to_div = ?3 and to_user_id = ?4",
        {int64_t{flag != 0 ? 1 : 0}, int64_t{record}, r.session->user.division,
         int64_t{r.session->user.user_id}});
    return Reply().int32(changed == 1 ? 1 : 0).send(r.socket, r.max_trans);
}

bool UserRequests::offer_count(const Requester& r, FrameReader& in) {
    int32_t state = in.int32();
    // A count without grouping gives exactly one row, so the at(0) calls below hold even when no
    // offer matches.
    auto rows = place_.scopes.main().query(
        "select count(*) from t_recv_files where to_div = ?1 and to_user_id = ?2 and state = ?3"
        " and del_flag = 0",
        {r.session->user.division, int64_t{r.session->user.user_id}, int64_t{state}});
    return Reply()
        .int32(static_cast<int32_t>(int_of(rows.at(0).at(0))))
        .send(r.socket, r.max_trans);
}

bool UserRequests::offer_ids(const Requester& r, FrameReader& in) {
    int32_t state = in.int32();
    std::string prefix = in.string(max_code);
    // As many as one answer frame holds: the count and the values.
    int64_t room = static_cast<int64_t>(r.max_trans / 4) - 1;
    // With max_trans 4096 room is 1023, and the count plus 1023 ids fill 4 + 4092 = 4096 bytes.
    // The prefix is compared through substr and not like, so % and _ in it stand for themselves;
    // an empty prefix fits every sender's division.
    auto rows = place_.scopes.main().query(
        "select id from t_recv_files where to_div = ?1 and to_user_id = ?2 and state = ?3 and"
        " del_flag = 0 and substr(from_div, 1, length(?4)) = ?4 order by id limit ?5",
        {r.session->user.division, int64_t{r.session->user.user_id}, int64_t{state}, prefix, room});
    return send_rows(r.socket, r.max_trans, rows, [](Reply& out, const Row& row) {
        out.int32(static_cast<int32_t>(int_of(row[0])));
    });
}

bool UserRequests::string_list(const Requester& r, FrameReader& in) {
    std::string a = in.string(max_text);
    std::string b = in.string(max_text);
    int32_t count = in.int32();
    // Checked before the loops that trust it. A count out of range ends the connection without an
    // answer.
    if (count < 0 || count > max_list_items) return false;
    Reply out;
    // The two named requests use only a and b, but the texts that were announced are still read.
    // They are tested before the division lookup because all three share one code and one layout.
    if (a == history_request) {
        for (int32_t i = 0; i < count; ++i) in.string(max_text);
        auto texts = offers_.history().answer(r.session->user, b);
        out.int32(static_cast<int32_t>(texts.size()));
        for (const auto& t : texts) out.string(t);
        return out.send(r.socket, r.max_trans);
    }
    if (a == sent_offers_request) {
        for (int32_t i = 0; i < count; ++i) in.string(max_text);
        auto texts = offers_.sent().answer(r.session->user, b);
        out.int32(static_cast<int32_t>(texts.size()));
        for (const auto& t : texts) out.string(t);
        return out.send(r.socket, r.max_trans);
    }
    // One name goes out for each code received, an empty one for an unknown code, so the client
    // can match names to codes by position.
    out.int32(count);
    for (int32_t i = 0; i < count; ++i) {
        auto rows = place_.scopes.main().query("select name from sys_division where code = ?1",
                                               {in.string(max_code)});
        out.string(rows.empty() ? std::string() : text_of(rows[0][0]));
    }
    return out.send(r.socket, r.max_trans);
}

bool UserRequests::keyed(const Requester& r, int32_t code, FrameReader& in) {
    int32_t count = in.int32();
    if (count < 0 || count > max_list_items) return false;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int32_t i = 0; i < count; ++i) {
        // Read in a statement of its own because C++ does not fix the order in which the arguments
        // of one call are evaluated; two reads inside emplace_back could swap key and value.
        std::string k = in.string(max_code * 4);
        pairs.emplace_back(std::move(k), in.string(max_text));
    }
    // The pairs have been read by now, so a refused code leaves none of them in the request. The
    // leading 0 marks the refusal, and the connection stays open if the reply is sent.
    if (code != code_keyed_notes)
        return Reply().int32(0).string(reason("未知的消息")).send(r.socket, r.max_trans);
    auto& db = place_.scopes.main();
    // One transaction, so that the notes of a request are stored together or not at all. A key
    // that appears twice keeps its last value: ("a", "1") then ("a", "2") leaves "2".
    db.transaction([&] {
        for (const auto& [k, v] : pairs)
            db.execute(
                "insert into qz_note values (?1, ?2, ?3, ?4) on conflict (div, user_id, key)"
                " do update set value = excluded.value",
                {r.session->user.division, int64_t{r.session->user.user_id}, k, v});
    });
    return Reply().int32(code).send(r.socket, r.max_trans);
}

bool UserRequests::file_info(const Requester& r, FrameReader& in) {
    std::string md5 = in.string(max_code);
    int32_t file_id = in.int32();
    auto rows = place_.scopes.main().query(
        "select filename, md5sum, owner_div, created, filesize, type from SYS_UPFILE where id = ?1",
        {int64_t{file_id}});
    Reply out;
    // The digest stands for the file, as for a foreign file access.
    if (rows.empty() || md5.empty() || text_of(rows[0][1]) != md5) {
        out.int32(0).string(reason("文件已失效"));
    } else {
        const Row& f = rows[0];
        out.int32(code_file_info).string(text_of(f[0])).string(text_of(f[1]));
        out.string(text_of(f[2])).string(text_of(f[3]));
        out.int32(static_cast<int32_t>(int_of(f[4]))).int32(static_cast<int32_t>(int_of(f[5])));
        out.string(place_.server_name).string("").string("");
    }
    return out.send(r.socket, r.max_trans);
}

bool UserRequests::user_online(const Requester& r, FrameReader& in) {
    std::string division = in.string(max_code);
    int32_t user = in.int32();
    // The answer is a single int32, so a fixed frame limit of 1024 is enough.
    return Reply().int32(place_.sessions.online({division, user}) ? 1 : 0).send(r.socket, 1024);
}

bool UserRequests::clock(const Requester& r) {
    Reply out;
    out.int32(1);
    // Sends a 64-bit value as two int32, the high half first: 0x100000005 goes out as 1 and then
    // 5. The whole answer is 4 + 8 + 8 = 20 bytes.
    auto put64 = [&](int64_t v) {
        out.int32(static_cast<int32_t>(v >> 32)).int32(static_cast<int32_t>(v & 0xFFFFFFFF));
    };
    put64(static_cast<int64_t>(std::time(nullptr)));
    put64(static_cast<int64_t>(place_.sessions.size()));
    return out.send(r.socket, 1024);
}

bool UserRequests::health(const Requester& r) {
    bool ok = true;
    try {
        // Uses no table, so it tests only whether the database takes a statement. A DbError is
        // caught here and becomes the refusal below instead of reaching the caller.
        place_.scopes.main().query("select 1");
    } catch (const DbError&) {
        ok = false;
    }
    Reply out;
    if (ok) {
        out.int32(code_request_118);
    } else {
        out.int32(0).string(reason("数据库不可用"));
    }
    return out.send(r.socket, r.max_trans);
}

bool UserRequests::group_address(const Requester& r) {
    // A copy, because the directory's list ends with the if below. When several entries are marked
    // as group server the last one wins; without a directory, a list or a marked entry it stays
    // empty and the client gets 0 with a reason.
    std::optional<ServerEntry> group;
    if (place_.directory) {
        if (auto listed = place_.directory->list())
            for (auto& e : *listed)
                if (e.text == group_server_text) group = e;
    }
    Reply out;
    if (group) {
        out.int32(code_group_address).string(group->ip).int32(group->port).int32(group->port2);
    } else {
        out.int32(0).string(reason("群服务器未登记"));
    }
    return out.send(r.socket, r.max_trans);
}

}  // namespace qzserver
