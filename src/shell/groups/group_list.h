// The group list panel's rules without its widgets: the user's groups in tree order with
// their roles, rebuilt from a loaded list, changed by the group server's pushes; the menu of a
// row; creating a group through the new-group-name module and slot 95.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/qzmodule.h"
#include "shell/groups/group_events.h"
#include "shell/modules/module_calls.h"
#include "wsclient/record.h"

namespace shell {

enum GroupRole : int32_t { role_owner = 1, role_member = 2 };

// The panel's own copy of a group (GBK texts).
struct GroupEntry {
    int32_t group_id = -1;
    std::string group_name;
    std::string group_bulletin;
    std::string ctime;
    int32_t role = role_member;
};

class GroupBook {
  public:
    using Entries = std::vector<std::unique_ptr<GroupEntry>>;

    // Held while the list is rebuilt or cleared; the group threads read the list under it.
    std::recursive_mutex& lock() { return lock_; }
    const Entries& entries() const { return entries_; }

    // Copies of the loaded group records (group::GroupInfo) in their order; the role is 1
    // when a record's flag is 1, else 2. Records of another kind are skipped.
    void rebuild(const wsclient::RecordList& list);
    void clear();
    GroupEntry* find(int32_t group_id) const;
    // Appended as the last row.
    GroupEntry& add(GroupEntry e);
    // False when the group is not in the list.
    bool remove(int32_t group_id);

  private:
    std::recursive_mutex lock_;
    Entries entries_;
};

// What a push asks of the panel's windows once the book has followed it.
enum class PushStep {
    drop,     // unknown group, a bad event: nothing
    chat,     // a chat message: to the group's window, made minimised when absent
    pass,     // to the group's window, when one is open
    added,    // a new group row was appended (the book holds it)
    removed,  // the group left the book: its row and window go
    renamed,  // the group's name and bulletin changed: its row, then pass
};

struct PushOutcome {
    PushStep step = PushStep::drop;
    int32_t group_id = -1;
    // The notice popup's text (GBK); empty: no notice.
    std::string notice;
};

// Follows one push in the book (under its lock) and says what the windows must do.
PushOutcome follow_push(GroupBook& book, const GroupPush& push, const GroupIdentity& me);

// Commands of menu 294.
enum GroupCommand : int {
    cmd_group_send = 32794,
    cmd_group_new = 32801,
    cmd_group_edit = 32795,
    cmd_group_dissolve = 32797,
    cmd_group_leave = 32798,
};
// The commands a right click offers on this row (null: the root or off any row), in order.
std::vector<int> group_menu(const GroupEntry* row);

// The edit-group-data module's request (mode 1) for this group.
using GroupEditRequest = qz_group_edit_request;
GroupEditRequest group_edit_request(const GroupEntry& e);
// After the module stored new data (result 1): the entry takes it.
void take_edited(GroupEntry& e, const GroupEditRequest& r);

// Asks the module for a name, then slot 95 creates the group. The new entry, or none when
// the person cancelled or the server refused (the refusal has been shown).
std::optional<GroupEntry> create_group(ModuleCalls& modules);

// "连接服务器失败，请稍后重试！" with caption "提示": every group call that finds the group
// server unreachable (-2) says this.
void show_group_server_unreachable();

// Dissolving (owner) and leaving (member) after their question; false when the person said
// no. The group goes from the list only when the server's event comes.
bool dissolve_group(int32_t group_id);
bool leave_group(int32_t group_id);

}  // namespace shell
