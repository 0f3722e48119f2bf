/*
 * Keeps a person's friend groups and friends in memory and carries changes to them into two
 * database tables. SQL goes through FriendStatement, which prepares, binds and runs it by way of
 * service slots, and Rows reads a result and releases its handle. A change is sent to the server
 * first and kept in memory only when accepted, so the lists do not run ahead of the tables. The
 * one exception is a stranger whose insert failed: it stays listed with stored false, and later
 * moves insert it instead of updating. Loading clears a list before querying, so a failed query
 * leaves it empty.
 */
#include "shell/main/friends.h"

#include <algorithm>
#include <cstdlib>

#include "platform/prompts.h"
#include "platform/text.h"
#include "shell/services.h"
#include "wsclient/config_store.h"
#include "wsclient/query.h"

namespace shell {
namespace {

// A null cell gives 0, as does text with no leading number; "12ab" gives 12.
int32_t decimal(const char* text) {
    return text ? static_cast<int32_t>(std::strtol(text, nullptr, 10)) : 0;
}

// One prepared statement of the friend tables: "000", "0000", no division. Binds after a
// failed one are skipped; the statement is consumed by its execution.
class FriendStatement {
  public:
    // A handle of -1 means preparing failed. The binds then do nothing and query or update reports
    // failure, so callers check only the final result.
    explicit FriendStatement(const char* sql)
        : handle_(service<qz_prepare_fn>(QZ_SLOT_PREPARE)("000", "0000", nullptr, sql)) {}
    // Positions count from zero while the SQL counts from one: position 0 fills :1. A failed bind
    // just sets failed_, which take checks before the statement is run; returning *this allows
    // chaining.
    FriendStatement& integer(int32_t position, int32_t value) {
        if (handle_ != -1 &&
            service<qz_bind_int_fn>(QZ_SLOT_BIND_INT)(handle_, position, value) == -1)
            failed_ = true;
        return *this;
    }
    FriendStatement& text(int32_t position, const std::string& value) {
        if (handle_ != -1 &&
            service<qz_bind_text_fn>(QZ_SLOT_BIND_TEXT)(handle_, position, value.data(),
                                                        static_cast<int32_t>(value.size())) == -1)
            failed_ = true;
        return *this;
    }
    FriendStatement& null(int32_t position) {
        if (handle_ != -1 && service<qz_bind_null_fn>(QZ_SLOT_BIND_NULL)(handle_, position) == -1)
            failed_ = true;
        return *this;
    }
    // A result handle, or -1.
    int32_t query() {
        platform::BusyCursor busy;
        int32_t h = take();
        if (h == -1) return -1;
        return service<qz_execute_query_fn>(QZ_SLOT_EXECUTE_QUERY)(h);
    }
    // Whether the server took it.
    bool update() {
        platform::BusyCursor busy;
        int32_t h = take();
        if (h == -1) return false;
        int32_t r = service<qz_execute_update_fn>(QZ_SLOT_EXECUTE_UPDATE)(h);
        // A positive result is a handle nobody will read, so it is released at once. Zero also
        // counts as success, with nothing to release.
        if (r > 0) service<qz_release_fn>(QZ_SLOT_RELEASE)(r);
        return r != -1;
    }
    // One that is never run is dropped unsent.
    ~FriendStatement() { drop(handle_); }

  private:
    // Hands the statement over once: handle_ is cleared first, so the destructor does not drop a
    // statement already run, and a second query or update on the same object fails. After a failed
    // bind the statement is dropped here instead of executed.
    int32_t take() {
        int32_t h = handle_;
        handle_ = -1;
        if (failed_) {
            drop(h);
            return -1;
        }
        return h;
    }
    static void drop(int32_t h) {
        if (h != -1) wsclient::query_tables().statements.take(h);
    }
    int32_t handle_;
    bool failed_ = false;
};

// The rows of a result, released when done.
class Rows {
  public:
    // For a failed query the counts stay 0, so a loop over count does nothing; valid is what tells
    // failure from an empty result.
    explicit Rows(int32_t handle) : handle_(handle) {
        if (handle_ != -1)
            service<qz_dimensions_fn>(QZ_SLOT_DIMENSIONS)(handle_, &rows_, &columns_);
    }
    ~Rows() {
        if (handle_ != -1) service<qz_release_fn>(QZ_SLOT_RELEASE)(handle_);
    }
    // A copy would release the same handle a second time.
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    bool valid() const { return handle_ != -1; }
    int32_t count() const { return rows_; }
    std::string text(int32_t row, int32_t column) const {
        const char* t = service<qz_cell_text_fn>(QZ_SLOT_CELL_TEXT)(handle_, row, column);
        // A null cell reads as empty text, and number turns it into 0.
        return t ? t : "";
    }
    int32_t number(int32_t row, int32_t column) const {
        return decimal(service<qz_cell_text_fn>(QZ_SLOT_CELL_TEXT)(handle_, row, column));
    }

  private:
    int32_t handle_;
    int32_t rows_ = 0, columns_ = 0;
};

std::unique_ptr<FriendGroup> make_group(int32_t id, std::string name) {
    auto g = std::make_unique<FriendGroup>();
    g->id = id;
    g->friend_group_name = std::move(name);
    return g;
}

}  // namespace

// Returns a reference into the friend, so it must not be kept past a change of the remark or the
// friend's removal.
const std::string& Friend::shown_name() const {
    return friend_remark.empty() ? friend_user_name : friend_remark;
}

// All three parts must match; the user id alone does not identify a friend.
bool Friend::is(int32_t server_id, std::string_view division, int32_t user_id) const {
    return friend_server_id == server_id && friend_user_id == user_id && friend_div_id == division;
}

bool friend_before(const Friend& a, const Friend& b) {
    // The higher online_state comes first, and names decide only between equal states.
    if (a.online_state != b.online_state) return a.online_state > b.online_state;
    // Bytewise: the names are GBK and compare as unsigned bytes.
    return a.friend_user_name < b.friend_user_name;
}

bool group_before(const FriendGroup& a, const FriendGroup& b) {
    // The default group ranks 0, the strangers 2 and the rest 1, ordered by id among themselves.
    // Ids 7 and 3 thus come out as default, 3, 7, strangers, whatever values the two fixed ids
    // have.
    auto rank = [](const FriendGroup& g) {
        return g.id == default_group_id ? 0 : g.id == stranger_group_id ? 2 : 1;
    };
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a.id < b.id;
}

OwnIdentity OwnIdentity::from_session() {
    OwnIdentity me;
    // Without a current configuration the identity keeps the default values of its members.
    if (auto* c = wsclient::current_config()) {
        me.workserver_id = c->get_int("workserver_id", -1);
        me.user_id = c->get_int("user_id", -1);
        me.division = c->get("division");
    }
    return me;
}

bool OwnIdentity::is(int32_t server_id, std::string_view div, int32_t user) const {
    // A missing own division counts as an empty one, the same form that store writes to the table.
    return server_id == workserver_id && user == user_id && div == division.value_or("");
}

FriendBook::FriendBook(OwnIdentity me) : me_(std::move(me)) {}

void FriendBook::load_groups() {
    // Destroys the old groups, so pointers from group or create_group are dead after a reload.
    groups_.clear();
    FriendStatement st(
        "select id, friend_group_name from t_friend_group where user_id = :1 and div_id = :2 "
        "order by id");
    st.integer(0, me_.user_id);
    if (me_.division)
        st.text(1, *me_.division);
    else
        st.null(1);
    Rows rows(st.query());
    if (!rows.valid()) return;
    // The two fixed groups are added around the rows rather than read from them: the default
    // first, the strangers last. An empty result therefore still gives two groups, a failed query
    // none.
    groups_.push_back(make_group(default_group_id, platform::gbk("我的好友")));
    for (int32_t r = 0; r < rows.count(); ++r)
        groups_.push_back(make_group(rows.number(r, 0), rows.text(r, 1)));
    groups_.push_back(make_group(stranger_group_id, platform::gbk("陌生人")));
}

void FriendBook::load_friends() {
    // A share obtained earlier keeps its Friend alive, but the reload makes new objects, so shared
    // no longer finds the old one.
    friends_.clear();
    FriendStatement st(
        "select friend_server_id, friend_div_id, friend_user_id, friend_user_name, "
        "friend_group_id, friend_remark from t_friend t where user_id = :1 and div_id = :2  "
        "order by friend_user_name");
    st.integer(0, me_.user_id).text(1, me_.division.value_or(""));
    Rows rows(st.query());
    if (!rows.valid()) return;
    for (int32_t r = 0; r < rows.count(); ++r) {
        auto f = std::make_shared<Friend>();
        f->friend_server_id = rows.number(r, 0);
        f->friend_div_id = rows.text(r, 1);
        f->friend_user_id = rows.number(r, 2);
        f->friend_user_name = rows.text(r, 3);
        f->friend_group_id = rows.number(r, 4);
        f->friend_remark = rows.text(r, 5);
        friends_.push_back(std::move(f));
    }
}

// The pointer belongs to the book. Since groups_ holds owning pointers, it survives growth of the
// vector and ends with the group's deletion or a reload.
FriendGroup* FriendBook::group(int32_t id) const {
    for (const auto& g : groups_)
        if (g->id == id) return g.get();
    return nullptr;
}

Friend* FriendBook::find(int32_t server_id, std::string_view division, int32_t user_id) const {
    for (const auto& f : friends_)
        if (f->is(server_id, division, user_id)) return f.get();
    return nullptr;
}

std::shared_ptr<Friend> FriendBook::shared(const Friend* f) const {
    // Only addresses are compared and f is not dereferenced, so a pointer that has left the list
    // simply gives null.
    for (const auto& p : friends_)
        if (p.get() == f) return p;
    return nullptr;
}

bool FriendBook::holds_friends(int32_t group_id) const {
    return std::any_of(friends_.begin(), friends_.end(),
                       [&](const auto& f) { return f->friend_group_id == group_id; });
}

bool FriendBook::group_name_taken(std::string_view name) const {
    // An exact comparison of bytes, so "Work" and "work" are different names. The fixed groups
    // take part once they are loaded.
    return std::any_of(groups_.begin(), groups_.end(),
                       [&](const auto& g) { return g->friend_group_name == name; });
}

FriendGroup* FriendBook::create_group(const std::string& name) {
    int32_t id;
    {
        // The id is drawn before the insert because the new object in memory needs it as well as
        // the row. The inner block releases this result before the next statement is prepared. A
        // number drawn for an insert that then fails is simply not used.
        FriendStatement seq("select SEQ_FRIEND_GROUP_ID.nextval from dual");
        Rows rows(seq.query());
        if (!rows.valid() || rows.count() < 1) return nullptr;
        id = rows.number(0, 0);
    }
    FriendStatement st(
        "insert into t_friend_group(id, user_id, div_id, friend_group_name) VALUES (:1, :2, "
        ":3, :4)");
    st.integer(0, id).integer(1, me_.user_id).text(2, me_.division.value_or("")).text(3, name);
    if (!st.update()) return nullptr;
    auto g = make_group(id, name);
    // Taken before the move below, which leaves g empty.
    FriendGroup* added = g.get();
    // Keeps the strangers last. If that group is not loaded, the search ends at end() and the new
    // one is appended.
    auto at = std::find_if(groups_.begin(), groups_.end(),
                           [](const auto& x) { return x->id == stranger_group_id; });
    groups_.insert(at, std::move(g));
    return added;
}

Friend* FriendBook::insert_friend(int32_t group_id, int32_t server_id, const std::string& division,
                                  int32_t user_id, const std::string& user_name,
                                  const std::string& remark) {
    auto f = std::make_shared<Friend>();
    f->friend_server_id = server_id;
    f->friend_div_id = division;
    f->friend_user_id = user_id;
    f->friend_user_name = user_name;
    f->friend_group_id = group_id;
    f->friend_remark = remark;
    f->stored = store(*f);
    // A refused insert drops an ordinary friend, but a stranger stays in the list unstored, so it
    // can still be shown and be stored later by move_friend or stranger_to_friend.
    if (!f->stored && group_id != stranger_group_id) return nullptr;
    friends_.push_back(std::move(f));
    return friends_.back().get();
}

// Writes the row from f under the person's own identity and touches neither f nor the list, so it
// can be given a trial copy. The caller sets stored.
bool FriendBook::store(const Friend& f) {
    FriendStatement st(
        "insert into t_friend(user_id, div_id, friend_group_id, friend_server_id, "
        "friend_div_id, friend_user_id, friend_user_name, friend_remark) VALUES (:1, :2, :3, "
        ":4, :5, :6, :7, :8)");
    st.integer(0, me_.user_id)
        .text(1, me_.division.value_or(""))
        .integer(2, f.friend_group_id)
        .integer(3, f.friend_server_id)
        .text(4, f.friend_div_id)
        .integer(5, f.friend_user_id)
        .text(6, f.friend_user_name)
        .text(7, f.friend_remark);
    return st.update();
}

Friend* FriendBook::add_stranger(int32_t server_id, const std::string& division, int32_t user_id,
                                 const std::string& user_name) {
    // Because insert_friend keeps strangers even when the insert fails, this does not return null
    // on a refusal; stored tells whether the row exists.
    return insert_friend(stranger_group_id, server_id, division, user_id, user_name, "");
}

bool FriendBook::stranger_to_friend(Friend& f, int32_t group_id, const std::string& typed_remark) {
    // The remark stored is the one the friend then has, so list and table agree.
    std::string remark = typed_remark.empty() ? f.friend_remark : typed_remark;
    if (!f.stored) {
        // The insert runs on a copy carrying the new group and remark, so f is unchanged if the
        // server refuses.
        Friend joined = f;
        joined.friend_group_id = group_id;
        joined.friend_remark = remark;
        if (!store(joined)) return false;
        f.stored = true;
    } else {
        // A stored stranger already has a row, so it is updated; a second insert would add another
        // for the same person.
        FriendStatement st(
            "update t_friend set friend_group_id = :1, friend_remark = :2 where user_id = :3 "
            "and div_id = :4 and friend_server_id = :5 and friend_div_id = :6 and "
            "friend_user_id = :7");
        st.integer(0, group_id)
            .text(1, remark)
            .integer(2, me_.user_id)
            .text(3, me_.division.value_or(""))
            .integer(4, f.friend_server_id)
            .text(5, f.friend_div_id)
            .integer(6, f.friend_user_id);
        if (!st.update()) return false;
    }
    // Reached only after the insert or update was accepted, for both branches.
    f.friend_group_id = group_id;
    f.friend_remark = remark;
    return true;
}

bool FriendBook::move_friend(Friend& f, int32_t group_id) {
    if (!f.stored) {
        // A stranger whose insert failed has no row to update: moving stores it.
        const int32_t was = f.friend_group_id;
        // store reads the group from f, so it is set beforehand and put back if the insert fails.
        f.friend_group_id = group_id;
        f.stored = store(f);
        if (!f.stored) f.friend_group_id = was;
        return f.stored;
    }
    FriendStatement st(
        "update t_friend set friend_group_id = :1 where user_id = :2 and div_id = :3 and "
        "friend_server_id = :4 and friend_div_id = :5 and friend_user_id = :6");
    st.integer(0, group_id)
        .integer(1, me_.user_id)
        .text(2, me_.division.value_or(""))
        .integer(3, f.friend_server_id)
        .text(4, f.friend_div_id)
        .integer(5, f.friend_user_id);
    if (!st.update()) return false;
    f.friend_group_id = group_id;
    return true;
}

// The friend's group is part of the condition, so friend_group_id must agree with the row in the
// table for the update to find it.
bool FriendBook::set_remark(Friend& f, const std::string& text) {
    FriendStatement st(
        "UPDATE t_friend  SET friend_remark = :1 WHERE friend_server_id = :2 and "
        "friend_div_id = :3 and friend_user_id = :4 and friend_group_id = :5 and user_id = :6 "
        "and div_id = :7");
    // The binds follow the order of the placeholders in this statement, which differs from the
    // other updates: 0 is the new text, 4 the group, 5 and 6 the owner.
    st.text(0, text)
        .integer(1, f.friend_server_id)
        .text(2, f.friend_div_id)
        .integer(3, f.friend_user_id)
        .integer(4, f.friend_group_id)
        .text(5, std::to_string(me_.user_id))
        .text(6, me_.division.value_or(""));
    if (!st.update()) return false;
    f.friend_remark = text;
    return true;
}

bool FriendBook::delete_friend(Friend& f) {
    FriendStatement st(
        "delete from t_friend where user_id = :1 and div_id = :2 and friend_server_id = :3 and "
        "friend_div_id = :4 and friend_user_id = :5");
    st.integer(0, me_.user_id)
        .text(1, me_.division.value_or(""))
        .integer(2, f.friend_server_id)
        .text(3, f.friend_div_id)
        .integer(4, f.friend_user_id);
    if (!st.update()) return false;
    auto it = std::find_if(friends_.begin(), friends_.end(),
                           [&](const auto& p) { return p.get() == &f; });
    // The row is gone even if the friend is not in this list, so that is success, without the
    // callback.
    if (it == friends_.end()) return true;
    // Called before the erase, which may destroy f when the book holds the last share. The
    // callback must not change friends_, because the iterator is used right after it.
    if (on_friend_removed) on_friend_removed(f);
    friends_.erase(it);
    return true;
}

// Does not check for a duplicate name; the callers in the friend flows ask group_name_taken first.
bool FriendBook::rename_group(FriendGroup& g, const std::string& name) {
    FriendStatement st("UPDATE t_friend_group SET friend_group_name = :1 WHERE id = :2 ");
    st.text(0, name).integer(1, g.id);
    if (!st.update()) return false;
    g.friend_group_name = name;
    return true;
}

// Does not look for friends still in the group; that check is made by the flow that calls it.
// After true is returned, g refers to a destroyed object and must not be used.
bool FriendBook::delete_group(FriendGroup& g) {
    FriendStatement st("delete from t_friend_group where id = :1");
    st.integer(0, g.id);
    if (!st.update()) return false;
    std::erase_if(groups_, [&](const auto& p) { return p.get() == &g; });
    return true;
}

}  // namespace shell
