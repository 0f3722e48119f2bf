/*
 * Keeps groups, members, messages and shared files in SQLite and notifies members of changes. A
 * change to an existing group follows one path: flag_of() settles the caller's right from the
 * stored rows, SQL makes the change, and push() or event() hands the notice to the notifier for
 * each receiver. Who is told depends on when members() is read: before a removal, to include the
 * one leaving, and after an addition, to include the newcomers. Methods that return an int give 0
 * when done and another number for a refusal. Loads are driven by a table of queries.
 */
#include "server/group/group_store.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

#include "platform/text.h"
#include "server/group/group_request.h"
#include "server/net/wire.h"

namespace qzserver {

namespace {

using platform::gbk;

// Administrators count towards it too.
constexpr size_t max_members = 200;

// Run at each start as well as at init, hence "if not exists": missing tables are added and
// existing ones stay unaltered. The key of grp_member is the triple that GroupUser::same()
// compares, once per group. With autoincrement SQLite does not reuse the id of a deleted row, so
// an id a client still holds cannot come to mean another group or file.
const char* const group_schema = R"(
create table if not exists qz_server(k text primary key, v text);
create table if not exists grp(id integer primary key autoincrement, name text not null,
  bulletin text not null default '', ctime text not null);
create table if not exists grp_member(group_id integer not null, sid integer not null,
  dcode text not null, dname text, uid integer not null, code text, name text,
  flag integer not null, kept text not null default '',
  primary key(group_id, sid, dcode, uid));
create table if not exists grp_msg(id integer primary key autoincrement, group_id integer,
  sid integer, dcode text, dname text, uid integer, code text, name text, msg blob,
  ctime text, flag integer);
create table if not exists grp_file(id integer primary key autoincrement, group_id integer,
  file_sid integer, file_id integer, file_name text, file_size text, file_type integer,
  file_md5 text, sid integer, dcode text, dname text, uid integer, code text, name text,
  ctime text);
create table if not exists grp_event(id integer primary key autoincrement);
)";

// What a load's rows are chosen by: the asking user, the group, or both.
enum class LoadKey { user, group, group_and_user };

// columns says how many leading columns of a row are sent; sql may select more. key must agree
// with the placeholders in sql, because load() chooses what to bind by it.
struct LoadQuery {
    const char* type;
    int32_t columns;
    LoadKey key;
    const char* sql;
};

// loadGroupMsgHis picks the newest 200 messages by descending id, then puts them back in ascending
// order. Its outer select yields 11 columns with id last, and as columns is 10, the id that serves
// for sorting is not sent.
const LoadQuery load_queries[] = {
    {"loadGroupInfo", 5, LoadKey::user,
     "select g.id, g.name, g.bulletin, g.ctime, m.flag from grp g join grp_member m"
     " on m.group_id = g.id where m.sid = ?1 and m.dcode = ?2 and m.uid = ?3"
     " order by g.id"},
    {"loadGroupInfoById", 4, LoadKey::group_and_user,
     "select g.name, g.bulletin, g.ctime, m.flag from grp g join grp_member m on"
     " m.group_id = g.id where g.id = ?1 and m.sid = ?2 and m.dcode = ?3 and"
     " m.uid = ?4"},
    {"loadGroupUser", 8, LoadKey::group,
     "select sid, dcode, dname, uid, code, name, flag, kept from grp_member"
     " where group_id = ?1 order by flag, sid, dcode, uid"},
    {"loadGroupMsgHis", 10, LoadKey::group,
     "select * from (select group_id, sid, dcode, dname, uid, code, name, msg,"
     " ctime, flag, id from grp_msg where group_id = ?1 order by id desc limit 200)"
     " order by id"},
    {"loadGroupFile", 14, LoadKey::group,
     "select id, file_sid, file_id, file_name, file_size, file_type, file_md5, sid,"
     " dcode, dname, uid, code, name, ctime from grp_file where group_id = ?1"
     " order by id"},
};

const LoadQuery* load_query(const std::string& type) {
    for (const auto& q : load_queries)
        if (type == q.type) return &q;
    return nullptr;
}

std::string time_text() {
    // Local time of the server. tm counts years from 1900 and months from 0, so 99 and 4 print as
    // 1999 and 05.
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[64];
    std::snprintf(b, sizeof b, "%4d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return b;
}

// Same order as the user columns in grp_member, grp_msg and grp_file, so callers only add their
// own values in front and behind.
std::vector<Value> user_binds(const GroupUser& u) {
    return {int64_t{u.sid}, u.dcode, u.dname, int64_t{u.id}, u.code, u.name};
}

// Reverses user_binds(): from first on, the select must give the six columns in that same order.
GroupUser user_of_row(const Row& r, size_t first) {
    return {
        static_cast<int32_t>(int_of(r[first])),     text_of(r[first + 1]), text_of(r[first + 2]),
        static_cast<int32_t>(int_of(r[first + 3])), text_of(r[first + 4]), text_of(r[first + 5])};
}

// Event content: int16 1, int16 kind, int32 the notice's length, the notice as a string, then
// the kind's fields.
std::string event_content(int16_t kind, const std::string& notice,
                          const std::function<void(Reply&)>& more = {}) {
    Reply r;
    // The length counts the bytes of the encoded notice, not its characters.
    r.int16(1).int16(kind).int32(static_cast<int32_t>(notice.size())).string(notice);
    if (more) more(r);
    return r.body();
}

}  // namespace

GroupStore::GroupStore(const std::filesystem::path& file, GroupNotifier& notifier)
    : db_(Database::open(file, false)), notifier_(notifier) {
    write_schema(*db_);
}

void GroupStore::write_schema(Database& db) {
    db.script(group_schema);
}

GroupServerName GroupStore::server_name() {
    GroupServerName out;
    for (const auto& row : db_->query("select k, v from qz_server")) {
        if (text_of(row[0]) == "server_id") out.id = static_cast<int32_t>(int_of(row[1]));
        if (text_of(row[0]) == "server_name") out.name = text_of(row[1]);
    }
    return out;
}

// 0 stands for no member, so the result also works as a truth value. Only the identifying columns
// are compared, so a user renamed since joining is still found.
int GroupStore::flag_of(const GroupUser& u, int32_t group) {
    auto rows = db_->query(
        "select flag from grp_member where group_id = ?1 and sid = ?2 and dcode = ?3 and uid = "
        "?4",
        {int64_t{group}, int64_t{u.sid}, u.dcode, int64_t{u.id}});
    return rows.empty() ? 0 : static_cast<int>(int_of(rows[0][0]));
}

// flag 1 an administrator, 2 a member.
void GroupStore::add_member(int32_t group, const GroupUser& u, int flag) {
    // Fills ?1 to ?8 by position: the group, six user values, the flag. Changing the column order
    // of grp_member would break this. SQLite rejects a second row for the same user and group, so
    // callers must rule that out first.
    auto binds = user_binds(u);
    binds.insert(binds.begin(), int64_t{group});
    binds.push_back(int64_t{flag});
    db_->execute("insert into grp_member values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, '')", binds);
}

void GroupStore::remove_member(int32_t group, const GroupUser& u) {
    db_->execute(
        "delete from grp_member where group_id = ?1 and sid = ?2 and dcode = ?3 and uid = ?4",
        {int64_t{group}, int64_t{u.sid}, u.dcode, int64_t{u.id}});
}

std::vector<GroupUser> GroupStore::members(int32_t group) {
    std::vector<GroupUser> out;
    for (auto& r :
         db_->query("select sid, dcode, dname, uid, code, name from grp_member where group_id = ?1",
                    {int64_t{group}}))
        out.push_back(user_of_row(r, 0));
    return out;
}

std::string GroupStore::group_name(int32_t group) {
    auto rows = db_->query("select name from grp where id = ?1", {int64_t{group}});
    return rows.empty() ? std::string() : text_of(rows[0][0]);
}

// A push to each user: flag 1 a chat message, 2 an event. `about` is whom the user_* keys name.
void GroupStore::push(const std::vector<GroupUser>& to, int32_t group, const GroupUser& about,
                      int flag, const std::string& content, int64_t id, const std::string& ctime) {
    qzrt::CMapData m{{"id", std::to_string(id)},
                     {"group_id", std::to_string(group)},
                     {"user_sid", std::to_string(about.sid)},
                     {"user_dcode", about.dcode},
                     {"user_dname", about.dname},
                     {"user_id", std::to_string(about.id)},
                     {"user_code", about.code},
                     {"user_name", about.name},
                     {"msg", content},
                     {"ctime", ctime},
                     {"flag", std::to_string(flag)}};
    // Reaches live sessions only. A chat message can be loaded later from grp_msg, but the content
    // of an event is not stored.
    for (const auto& u : to) notifier_.push(u, m);
}

void GroupStore::event(const std::vector<GroupUser>& to, int32_t group, const GroupUser& about,
                       const std::string& content) {
    // The row holds nothing but its id and serves to number events. Chat ids come from grp_msg, so
    // the two series overlap and a receiver needs flag to tell them apart.
    int64_t id = db_->insert("insert into grp_event default values");
    push(to, group, about, 2, content, id, time_text());
}

std::optional<NewGroup> GroupStore::create(const GroupUser& me, const std::string& name) {
    if (name.empty()) return std::nullopt;
    NewGroup g{0, time_text()};
    // The group and its first administrator are written together, since a group without one could
    // not be changed or dissolved by anybody.
    db_->transaction([&] {
        db_->execute("insert into grp(name, bulletin, ctime) values (?1, '', ?2)", {name, g.ctime});
        g.id = db_->last_insert_id();
        add_member(static_cast<int32_t>(g.id), me, 1);
    });
    return g;
}

int GroupStore::update(const GroupUser& me, const GroupUpdate& u) {
    // 2 is a member who is not an administrator, 1 is no member at all. dissolve(), add_members()
    // and remove_members() use the same two numbers.
    if (flag_of(me, u.group) != 1) return flag_of(me, u.group) ? 2 : 1;
    if (u.name.empty()) return 3;
    db_->execute("update grp set name = ?1, bulletin = ?2 where id = ?3",
                 {u.name, u.bulletin, int64_t{u.group}});
    event(members(u.group), u.group, me,
          event_content(3, me.name + gbk(" 修改了群资料"),
                        [&](Reply& r) { r.string(u.name).string(u.bulletin); }));
    return 0;
}

int GroupStore::dissolve(const GroupUser& me, int32_t group) {
    int flag = flag_of(me, group);
    if (flag != 1) return flag ? 2 : 1;
    // Receivers and name are read first because the transaction deletes the rows they come from.
    // The event follows the transaction, so nothing is announced if that throws.
    auto to = members(group);
    std::string name = group_name(group);
    db_->transaction([&] {
        for (const char* t : {"grp_member", "grp_msg", "grp_file"})
            db_->execute(std::string("delete from ") + t + " where group_id = ?1",
                         {int64_t{group}});
        db_->execute("delete from grp where id = ?1", {int64_t{group}});
    });
    event(to, group, me, event_content(4, me.name + gbk(" 解散了群 ") + name));
    return 0;
}

int GroupStore::add_members(const GroupUser& me, const MemberList& list) {
    int32_t group = list.group;
    int flag = flag_of(me, group);
    if (flag != 1) return flag ? 2 : 1;
    std::vector<GroupUser> added;
    for (const auto& u : list.users) {
        // Leaves out present members and repeats within the list, which would break the primary
        // key and count wrongly towards the limit.
        if (flag_of(u, group) == 0 &&
            std::none_of(added.begin(), added.end(), [&](auto& a) { return a.same(u); }))
            added.push_back(u);
    }
    // The request is refused as a whole: with 198 members, 3 new ones make 201 and nobody is
    // added, while 2 make 200 and fit.
    if (members(group).size() + added.size() > max_members) return 3;
    // All are inserted before the first event, so each notice also reaches every newcomer: 2 users
    // joining a group of 5 cause 2 events to 7 users each.
    for (const auto& u : added) add_member(group, u, 2);
    auto info = db_->query("select name, bulletin, ctime from grp where id = ?1", {int64_t{group}});
    for (const auto& u : added) {
        event(members(group), group, u,
              event_content(1, u.name + gbk(" 加入了群 ") + text_of(info[0][0]), [&](Reply& r) {
                  r.string(text_of(info[0][0]))
                      .string(text_of(info[0][1]))
                      .string(text_of(info[0][2]));
              }));
    }
    return 0;
}

int GroupStore::remove_members(const GroupUser& me, const MemberList& list) {
    int32_t group = list.group;
    int flag = flag_of(me, group);
    if (flag != 1) return flag ? 2 : 1;
    for (const auto& u : list.users) {
        // Users who are not in the group are passed over too, without an event and without
        // changing the result.
        if (flag_of(u, group) != 2) continue;  // administrators stay
        // Read anew for each user and before the removal: the one being removed is told, but
        // someone removed a step earlier is not.
        auto to = members(group);
        remove_member(group, u);
        event(to, group, u, event_content(2, u.name + gbk(" 被移出了群")));
    }
    return 0;
}

int GroupStore::quit(const GroupUser& me, int32_t group) {
    int flag = flag_of(me, group);
    if (flag != 2) return flag ? 2 : 1;  // an administrator dissolves instead
    // Read before the removal so that the leaving user's own sessions get the event as well.
    auto to = members(group);
    remove_member(group, me);
    event(to, group, me, event_content(5, me.name + gbk(" 退出了群")));
    return 0;
}

int GroupStore::send_message(const GroupUser& me, const GroupMessage& m) {
    if (flag_of(me, m.group) == 0) return 1;
    std::string ctime = time_text();
    auto binds = user_binds(me);
    binds.insert(binds.begin(), int64_t{m.group});
    // Bound as a blob, like the column, because the content is opaque bytes here.
    binds.push_back(Blob{m.content});
    binds.push_back(ctime);
    int64_t id = db_->insert(
        "insert into grp_msg(group_id, sid, dcode, dname, uid, code, name, msg, ctime,"
        " flag) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1)",
        binds);
    // The sender is among the members and so gets the message back, with its id and time.
    push(members(m.group), m.group, me, 1, m.content, id, ctime);
    return 0;
}

int GroupStore::share_file(const GroupUser& me, const SharedFile& f) {
    if (flag_of(me, f.group) == 0) return 1;
    // The file lives on the sharer's own server.
    if (f.sid != me.sid) return 2;
    std::string ctime = time_text();
    // Seven file values, six user values and the time fill ?1 to ?14 in that order.
    std::vector<Value> binds{int64_t{f.group}, int64_t{f.sid}, int64_t{f.file_id}, f.name, f.size,
                             int64_t{f.type},  f.md5};
    for (auto& b : user_binds(me)) binds.push_back(b);
    binds.push_back(ctime);
    int64_t id = db_->insert(
        "insert into grp_file(group_id, file_sid, file_id, file_name, file_size,"
        " file_type, file_md5, sid, dcode, dname, uid, code, name, ctime) values"
        " (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        binds);
    event(members(f.group), f.group, me,
          event_content(6, me.name + gbk(" 共享了文件 ") + f.name, [&](Reply& r) {
              // The first field is the id of the new row, the one downloaded() and delete_files()
              // later take; file_id is the sharer's own number for the file.
              r.int32(static_cast<int32_t>(id)).int32(f.sid).int32(f.file_id).string(f.name);
              r.string(f.size).int32(f.type).string(f.md5);
          }));
    return 0;
}

// Result 1 covers both an unknown file and an asker outside the file's group.
int GroupStore::downloaded(const GroupUser& me, int32_t groupfile_id) {
    auto rows = db_->query("select group_id from grp_file where id = ?1", {int64_t{groupfile_id}});
    if (rows.empty()) return 1;
    return flag_of(me, static_cast<int32_t>(int_of(rows[0][0]))) ? 0 : 1;
}

int GroupStore::delete_files(const GroupUser& me, const FileList& list) {
    int32_t group = list.group;
    int flag = flag_of(me, group);
    if (flag == 0) return 1;
    for (const auto& id_text : list.ids) {
        // The ids arrive as text; one that is not a number throws BadRequest, which ends the
        // connection.
        int32_t id = number(id_text);
        // Matching the group as well confines an administrator to the group whose flag was tested:
        // an id from another group finds no row and is skipped.
        auto rows = db_->query(
            "select sid, dcode, uid, file_name from grp_file where id = ?1 and group_id = ?2",
            {int64_t{id}, int64_t{group}});
        if (rows.empty()) continue;
        // The names can stay empty because same() compares only sid, dcode and id.
        GroupUser owner{static_cast<int32_t>(int_of(rows[0][0])),
                        text_of(rows[0][1]),
                        {},
                        static_cast<int32_t>(int_of(rows[0][2])),
                        {},
                        {}};
        if (flag != 1 && !owner.same(me)) return 2;  // only its sharer or an administrator
        db_->execute("delete from grp_file where id = ?1", {int64_t{id}});
        event(members(group), group, me,
              event_content(7, me.name + gbk(" 删除了文件 ") + text_of(rows[0][3]),
                            [&](Reply& r) { r.int32(id); }));
    }
    return 0;
}

bool GroupStore::load_names_group(const std::string& type) {
    const LoadQuery* q = load_query(type);
    // An unknown type counts as naming a group, so load() tests membership first and an outsider
    // is refused for that reason.
    return !q || q->key != LoadKey::user;
}

GroupTable GroupStore::load(const GroupUser& me, const GroupLoad& l) {
    GroupTable t;
    if (load_names_group(l.type) && flag_of(me, l.group) == 0) {
        t.refusal = gbk("不是该群成员");
        return t;
    }
    const LoadQuery* q = load_query(l.type);
    if (!q) {
        t.refusal = gbk("未知的查询");
        return t;
    }
    std::vector<Value> binds;
    // The order must match the placeholders: a group is ?1, followed by the user's three values.
    // These are ?1 to ?3 for LoadKey::user and ?2 to ?4 for group_and_user.
    if (q->key != LoadKey::user) binds.push_back(int64_t{l.group});
    if (q->key != LoadKey::group) {
        binds.push_back(int64_t{me.sid});
        binds.push_back(me.dcode);
        binds.push_back(int64_t{me.id});
    }
    auto rows = db_->query(q->sql, binds);
    t.columns = q->columns;
    t.rows = static_cast<int32_t>(rows.size());
    // Cells lie row after row: with 8 columns, cell c of row r is at r * 8 + c.
    for (const auto& row : rows)
        for (int32_t c = 0; c < q->columns; ++c)
            t.cells.push_back(text_of(row[static_cast<size_t>(c)]));
    return t;
}

}  // namespace qzserver
