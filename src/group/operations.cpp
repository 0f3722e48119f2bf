/*
 * Turns each group operation into one exchange with the group server and its reply into a status
 * code. Changes send a map or a flat list of texts and return the reply's "result". Loads ask for
 * a table and convert its rows into records by column position, so the column numbers here are
 * part of the protocol. The exchanges run inside guarded, directly or through change or load_list,
 * which turns exceptions into return codes.
 */
#include "group/operations.h"

#include <memory>

#include "group/operation_result.h"
#include "group/requests.h"
#include "qzrt/errors.h"

namespace group {

namespace {

// Flattens the members into one list of texts: the group id, then six texts per member, so two
// members give 1 + 2 * 6 = 13 entries. The order matches the one user_at reads. With no members,
// the list is just the group id.
qzrt::CVectorData member_list(int group_id, const std::vector<UserRecord>& members) {
    qzrt::CVectorData list{dec(group_id)};
    for (const auto& m : members) {
        list.insert(list.end(), {dec(m.user_sid), m.user_dcode, m.user_dname, dec(m.user_id),
                                 m.user_code, m.user_name});
    }
    return list;
}

// Reads the six user columns starting at column first. With first = 7, as in loadGroupFile, they
// are columns 7 to 12, and the next free column is 13.
UserRecord user_at(const GrpResult& t, int row, int first) {
    UserRecord u;
    u.user_sid = t.getInt(row, first, -1);
    u.user_dcode = t.getVal(row, first + 1);
    u.user_dname = t.getVal(row, first + 2);
    u.user_id = t.getInt(row, first + 3, -1);
    u.user_code = t.getVal(row, first + 4);
    u.user_name = t.getVal(row, first + 5);
    return u;
}

// The common shape of the list loads: a list already in *out is freed, then a fresh one is
// filled row by row.
template <class Fill>
int load_list(RecordList** out, const std::string& load_type, int group_id, Fill&& fill) {
    // A null out fails before any request is sent.
    if (!out) return -1;
    wsclient::free_record_list(out);
    *out = new RecordList();
    RecordList& list = **out;
    return guarded([&] {
        qzrt::CMapData request;
        // Only loadGroupInfo with a negative id omits group_id. The other loads send whatever id
        // they got, even a negative one.
        if (group_id >= 0 || load_type != "loadGroupInfo") request["group_id"] = dec(group_id);
        auto table = table_request(load_type, request);
        for (int r = 0; r < table->rows; ++r) {
            // The slot is added before the record is released into it, so a failing push_back
            // cannot leak a record. If fill throws, the rows read so far stay in the list with a
            // null entry at the end, which is why the list may be read only after a 0.
            list.push_back(nullptr);
            list.back() = fill(*table, r).release();
        }
        return 0;
    });
}

}  // namespace

int createGroup(const std::string& group_name, int* group_id, std::string* ctime) {
    return guarded([&] {
        auto reply = map_request(code::create_group, {{"group_name", group_name}});
        qzrt::CMapData map;
        mkMapData(*reply, map);
        int result = qzrt::convert<int>(map.at("result"));
        if (result == 0) {
            // Both values are read before either output is written, so a reply that fails to
            // convert leaves the caller's variables as they were. With a non-zero result they are
            // not looked at, and either pointer may be null.
            int id = qzrt::convert<int>(map.at("group_id"));
            std::string time = map.at("ctime");
            if (group_id) *group_id = id;
            if (ctime) *ctime = time;
        }
        return result;
    });
}

int updateGroup(int group_id, const std::string& group_name, const std::string& group_bulletin) {
    return change(code::update_group, {{"group_id", dec(group_id)},
                                       {"group_name", group_name},
                                       {"group_bulletin", group_bulletin}});
}

int dissolveGroup(int group_id) {
    return change(code::dissolve_group, {{"group_id", dec(group_id)}});
}

int addGroupUsers(int group_id, const std::vector<UserRecord>& members) {
    // Member changes go out as a flat list instead of a map, but the reply is still read as a map
    // with a "result".
    return guarded(
        [&] { return result_of(*list_request(code::add_users, member_list(group_id, members))); });
}

int removeGroupUsers(int group_id, const std::vector<UserRecord>& members) {
    return guarded([&] {
        return result_of(*list_request(code::remove_users, member_list(group_id, members)));
    });
}

int quitGroup(int group_id) {
    return change(code::quit_group, {{"group_id", dec(group_id)}});
}

int sendGroupMsg(int group_id, const std::string& content) {
    return change(code::send_message, {{"group_id", dec(group_id)}, {"group_msg", content}});
}

int loadGroupInfo(RecordList** out) {
    // The -1 keeps group_id out of the request, since this load is not tied to one group.
    return load_list(out, "loadGroupInfo", -1, [](const GrpResult& t, int r) {
        auto g = std::make_unique<GroupInfo>();
        g->group_id = t.getInt(r, 0, -1);
        g->group_name = t.getVal(r, 1);
        g->group_bulletin = t.getVal(r, 2);
        g->ctime = t.getVal(r, 3);
        g->flag = t.getInt(r, 4, -1);
        return g;
    });
}

int loadGroupInfoById(int group_id, OwnedRecord** out) {
    if (!out) return -1;
    wsclient::free_record(out);
    return guarded([&] {
        qzrt::CMapData request{{"group_id", dec(group_id)}};
        auto t = table_request("loadGroupInfoById", request);
        // Anything but exactly one row counts as a failure, an unknown id included.
        if (t->rows != 1) return -1;
        auto g = std::make_unique<GroupInfo>();
        // The reply does not repeat the id, so it comes from the argument and the other columns
        // sit one lower than in loadGroupInfo: the name is column 0, not 1.
        g->group_id = group_id;
        g->group_name = t->getVal(0, 0);
        g->group_bulletin = t->getVal(0, 1);
        g->ctime = t->getVal(0, 2);
        g->flag = t->getInt(0, 3, -1);
        *out = g.release();
        return 0;
    });
}

int loadGroupUser(int group_id, RecordList** out) {
    return load_list(out, "loadGroupUser", group_id, [](const GrpResult& t, int r) {
        auto m = std::make_unique<GroupMember>();
        // The user fills columns 0 to 5, so the member's own fields start at 6.
        m->user = user_at(t, r, 0);
        m->flag = t.getInt(r, 6, -1);
        m->kept = t.getVal(r, 7);
        return m;
    });
}

int loadGroupMsgHis(int group_id, RecordList** out) {
    return load_list(out, "loadGroupMsgHis", group_id, [](const GrpResult& t, int r) {
        auto m = std::make_unique<GroupMessage>();
        m->group_id = t.getInt(r, 0, -1);
        // Column 0 is the group id, which moves the user to columns 1 to 6 and the message text to
        // 7.
        m->user = user_at(t, r, 1);
        m->msg = t.getVal(r, 7);
        m->ctime = t.getVal(r, 8);
        m->flag = t.getInt(r, 9, -1);
        return m;
    });
}

int loadGroupFile(int group_id, RecordList** out) {
    return load_list(out, "loadGroupFile", group_id, [](const GrpResult& t, int r) {
        auto f = std::make_unique<GroupFile>();
        f->groupfile_id = t.getInt(r, 0, -1);
        f->file_sid = t.getInt(r, 1, -1);
        f->file_id = t.getInt(r, 2, -1);
        f->file_name = t.getVal(r, 3);
        f->file_size = t.getVal(r, 4);
        f->file_type = t.getInt(r, 5, -1);
        f->file_md5 = t.getVal(r, 6);
        f->user = user_at(t, r, 7);
        f->ctime = t.getVal(r, 13);
        return f;
    });
}

}  // namespace group
