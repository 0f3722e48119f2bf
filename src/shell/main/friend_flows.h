// What the person does with friends and groups, from the main tree and the group manager:
// the checks and texts around each statement, the module calls that ask for names and
// people, and the progress window over several friends. Windows call these and redraw.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/main/friends.h"
#include "shell/modules/module_calls.h"

namespace shell {

struct PickedUser {
    int32_t server_id = 0;
    int32_t user_id = 0;
    std::string division;
    std::string division_name;
    std::string user_code;
    std::string user_name;
};

// The user picker; none unless the person confirmed. At most 256 users.
std::optional<std::vector<PickedUser>> pick_users(ModuleCalls& modules);
// The text editor (mode 0 a remark, 1 a group name); none unless confirmed. given receives
// the text as the editor got it (cut to its field).
std::optional<std::string> edit_text(ModuleCalls& modules, const std::string& text, int32_t mode,
                                     std::string* given = nullptr);

// What the group choice gave: the group and the typed remark.
struct GroupChoice {
    int32_t group_id = 0;
    std::string remark;
};
// Shows the group choice for the picked users; sets groups_changed when it made groups
// (also when cancelled).
using ChooseGroup =
    std::function<std::optional<GroupChoice>(const std::vector<PickedUser>&, bool& groups_changed)>;

enum class AddFrom { main_window, group_manager };

// Add friends: picker, group choice, then each picked user in order under the progress
// window. True when the caller must rebuild its views.
bool add_friends(FriendBook& book, ModuleCalls& modules, AddFrom from, const ChooseGroup& choose);
// The same after the picker (tests and the dialog's own button reach it this way).
bool add_picked(FriendBook& book, AddFrom from, const std::vector<PickedUser>& picked,
                const GroupChoice& choice);

// A new group after its name was typed: refused when the name is taken. Null otherwise
// when the server refused.
FriendGroup* add_group(FriendBook& book, const std::string& name);
// Asks for a new name until it is free; true when the group was renamed.
bool rename_group(FriendBook& book, FriendGroup& group, ModuleCalls& modules);
// True when the group was deleted.
bool delete_group(FriendBook& book, FriendGroup& group);

// True when the remark changed.
bool edit_remark(FriendBook& book, Friend& f, ModuleCalls& modules);
bool view_profile(FriendBook& book, Friend& f, ModuleCalls& modules);
// "确定要删除选中的联系人吗？": true on OK.
bool confirm_delete_friends();
// The group manager's ticked rows, from the last to the first, under the progress window.
// Each returns true when any friend changed.
bool move_friends(FriendBook& book, const std::vector<Friend*>& ticked, int32_t group_id);
bool delete_friends(FriendBook& book, const std::vector<Friend*>& ticked);

// The "移动联系人至(&M)" submenu: groups with command numbers from 0x10000000 in list order.
class MoveMenu {
  public:
    static constexpr int32_t first_command = 0x10000000;
    struct Entry {
        int32_t command;
        int32_t group_id;
        std::string name;
    };
    // Groups with id >= 0 other than except_group; with every_group, all groups but "陌生人".
    void build(const FriendBook& book, int32_t except_group, bool every_group = false);
    const std::vector<Entry>& entries() const { return entries_; }
    // The group a command stands for; none for a command not in the map.
    std::optional<int32_t> group_for(int32_t command) const;

  private:
    std::vector<Entry> entries_;
    std::map<int32_t, int32_t> map_;
};

// Which items of the group menu are enabled for the group under the cursor (none: off any
// row).
struct GroupMenuState {
    bool rename = false;
    bool remove = false;
};
GroupMenuState group_menu_state(const FriendBook& book, const FriendGroup* group);

// A box captioned "提示" with the text (UTF-8 source text).
void notice(const char* utf8_text, bool warning = false);

}  // namespace shell
