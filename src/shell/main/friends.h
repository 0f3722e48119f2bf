// The friend list and the friend groups of the logged-in user: the two records, the server
// statements behind them and the lists the main window holds for the whole session.
//
// Every change runs its statement first and touches the lists only when the server took it,
// so a list never shows a friend or group that was not stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

inline constexpr int32_t default_group_id = 0;
inline constexpr int32_t stranger_group_id = -1;

struct FriendGroup {
    int32_t id = 0;
    std::string friend_group_name;
};

struct Friend {
    int32_t friend_server_id = 0;
    std::string friend_div_id;
    int32_t friend_user_id = 0;
    std::string friend_user_name;
    int32_t friend_group_id = stranger_group_id;
    std::string friend_remark;
    int32_t online_state = 0;  // 0 offline or not reported, 1 online
    // False for a stranger whose insert failed: kept for the session so that the message is
    // shown; adding the person later inserts the row.
    bool stored = true;

    // Remark when there is one, else the user name.
    const std::string& shown_name() const;
    bool is(int32_t server_id, std::string_view division, int32_t user_id) const;
    bool is_stranger() const { return friend_group_id == stranger_group_id; }
};

// Who is logged in, from the session values.
struct OwnIdentity {
    int32_t workserver_id = -1;
    int32_t user_id = -1;
    std::optional<std::string> division;

    static OwnIdentity from_session();
    bool is(int32_t server_id, std::string_view division, int32_t user_id) const;
};

// Rows of one group: online first, then by user name, bytewise.
bool friend_before(const Friend& a, const Friend& b);
// Group rows: "我的好友" first, then ascending id, "陌生人" last.
bool group_before(const FriendGroup& a, const FriendGroup& b);

class FriendBook {
  public:
    using Groups = std::vector<std::unique_ptr<FriendGroup>>;
    // Shared: a window that outlives a friend's deletion (a chat window whose transfers are
    // ending, a handler back from a modal call) keeps the record it holds.
    using Friends = std::vector<std::shared_ptr<Friend>>;

    explicit FriendBook(OwnIdentity me);

    const OwnIdentity& me() const { return me_; }
    const Groups& groups() const { return groups_; }
    const Friends& friends() const { return friends_; }

    // Both leave their list empty when the query fails.
    void load_groups();
    void load_friends();

    FriendGroup* group(int32_t id) const;
    Friend* find(int32_t server_id, std::string_view division, int32_t user_id) const;
    // The list's own reference to f; null when f is no longer in the list.
    std::shared_ptr<Friend> shared(const Friend* f) const;
    bool holds_friends(int32_t group_id) const;
    // Byte for byte against every group's name.
    bool group_name_taken(std::string_view name) const;

    // Null when the sequence or the insert failed; the new group goes before "陌生人".
    FriendGroup* create_group(const std::string& name);
    // Null when the insert failed; the new friend goes to the end of the list.
    Friend* insert_friend(int32_t group_id, int32_t server_id, const std::string& division,
                          int32_t user_id, const std::string& user_name, const std::string& remark);
    // A stranger for a message from someone not in the list. When the insert fails the
    // stranger is kept unstored for the session. Never null.
    Friend* add_stranger(int32_t server_id, const std::string& division, int32_t user_id,
                         const std::string& user_name);
    // The stranger joins group_id; a typed remark replaces the current one. An unstored
    // stranger is inserted instead.
    bool stranger_to_friend(Friend& f, int32_t group_id, const std::string& typed_remark);
    bool move_friend(Friend& f, int32_t group_id);
    bool set_remark(Friend& f, const std::string& text);
    // Unlinks and destroys the friend; on_friend_removed runs just before.
    bool delete_friend(Friend& f);
    bool rename_group(FriendGroup& g, const std::string& name);
    bool delete_group(FriendGroup& g);

    // The window's things that belong to a friend (its chat window) go with it.
    std::function<void(Friend&)> on_friend_removed;

  private:
    // The add-friend statement with f's fields.
    bool store(const Friend& f);

    OwnIdentity me_;
    Groups groups_;
    Friends friends_;
};

}  // namespace shell
