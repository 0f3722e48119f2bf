/*
 * Carries out what a person asks for friends and groups: it collects input, refuses what is not
 * allowed with a message, and hands the rest to FriendBook. Module windows get the addresses of
 * fixed records, which are filled before modules.run and read as soon as it returns. Such a window
 * or a question may run its own loop in which the lists change, so rename_group looks its group up
 * again and delete_friends holds shared pointers. Work on several friends runs under a Progress
 * object, and the bool results tell callers whether something changed.
 */
#include "shell/main/friend_flows.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/prompts.h"
#include "platform/text.h"
#include "shell/services.h"

namespace shell {
namespace {

using platform::gbk;

// A zero-terminated field read no further than its size.
std::string field(const char* p, size_t size) {
    // A field filled to the last byte has no zero in it and is taken whole.
    return std::string(p, strnlen(p, size));
}

// Cut to size - 1 bytes and zero-terminated, as the modules read it.
template <size_t N>
void put(char (&to)[N], const std::string& text) {
    // With N = 8, a text of 10 bytes keeps 7 and the zero goes to index 7.
    size_t n = std::min(text.size(), N - 1);
    std::memcpy(to, text.data(), n);
    to[n] = 0;
}

void progress(int32_t kind, int32_t amount, const std::string& text) {
    // The record borrows the buffer of text, so its pointer is good only for the duration of this
    // call.
    qz_progress_record r{kind, amount, text.c_str()};
    service<qz_progress_window_fn>(QZ_SLOT_PROGRESS)(&r);
}

// Runs the progress window over the lifetime of a loop; closed whatever happens.
class Progress {
  public:
    // Kind 0 carries the total, 1 an advance by one item, 2 the end. Callers pass the number of
    // items as total and call step once per item, skipped ones included, so that the bar fills up.
    Progress(int32_t total, const std::string& caption) { progress(0, total, caption); }
    ~Progress() { progress(2, 0, ""); }
    void step(const std::string& text) { progress(1, 1, text); }
};

std::string already_friend(const PickedUser& p, const Friend& f) {
    if (!f.friend_remark.empty())
        return p.user_name + gbk(" 已经是您的好友,此人备注为 “") + f.friend_remark + gbk("”！");
    return p.user_name + gbk(" 已经是您的好友！");
}

}  // namespace

void notice(const char* utf8_text, bool warning) {
    platform::prompts().message_box(
        {gbk(utf8_text), gbk("提示"),
         warning ? platform::Icon::warning : platform::Icon::information, platform::Buttons::ok,
         platform::Answer::ok});
}

std::optional<std::vector<PickedUser>> pick_users(ModuleCalls& modules) {
    // The record has room for 256 users, hence the heap. It must outlive run, which receives
    // nothing but its address.
    auto record = std::make_unique<qz_user_picker_record>();
    std::memset(record.get(), 0, sizeof *record);
    record->capacity = 256;
    record->flag = 1;
    modules.run(module_user_picker, 0, reinterpret_cast<intptr_t>(record.get()));
    if (record->result != 1) return std::nullopt;
    std::vector<PickedUser> out;
    // The count comes from the module and is held to the capacity given above, so the index stays
    // inside users: 300 becomes 256, and -1 becomes 0. A confirmed empty choice gives an empty
    // vector, not nullopt.
    int32_t count = std::clamp(record->count, 0, 256);
    for (int32_t i = 0; i < count; ++i) {
        const qz_picked_user& u = record->users[i];
        out.push_back({u.server_id, u.user_id, field(u.division, sizeof u.division),
                       field(u.division_name, sizeof u.division_name),
                       field(u.user_code, sizeof u.user_code),
                       field(u.user_name, sizeof u.user_name)});
    }
    return out;
}

std::optional<std::string> edit_text(ModuleCalls& modules, const std::string& text, int32_t mode,
                                     std::string* given) {
    qz_text_editor_input in{};
    qz_text_editor_output out{};
    put(in.text, text);
    in.mode = mode;
    // Read back from the record rather than from text, so that it holds the cut form. Callers
    // compare it with the result to tell an untouched long text from an edited one.
    if (given) *given = field(in.text, sizeof in.text);
    modules.run(module_text_editor, reinterpret_cast<intptr_t>(&in),
                reinterpret_cast<intptr_t>(&out));
    if (out.confirmed == 0) return std::nullopt;
    return field(out.text, sizeof out.text);
}

bool add_friends(FriendBook& book, ModuleCalls& modules, AddFrom from, const ChooseGroup& choose) {
    auto picked = pick_users(modules);
    if (!picked) return false;
    bool groups_changed = false;
    auto choice = choose(*picked, groups_changed);
    // Groups made before the choice was cancelled still exist, so the caller has to redraw for
    // them.
    if (!choice) return groups_changed;
    // add_picked stands first because || would skip it, and add nobody, if groups_changed were
    // tested before it and true.
    return add_picked(book, from, *picked, *choice) || groups_changed;
}

bool add_picked(FriendBook& book, AddFrom from, const std::vector<PickedUser>& picked,
                const GroupChoice& choice) {
    bool changed = false;
    const std::string step = gbk("正在添加好友...");
    Progress window(static_cast<int32_t>(picked.size()), step);
    for (const auto& p : picked) {
        // A user is refused as oneself, handled as already listed, or inserted. The lookup runs
        // afresh for each one, so a user picked twice is found in the book the second time.
        if (book.me().is(p.server_id, p.division, p.user_id)) {
            notice("不能添加自己为好友！");
        } else if (Friend* f = book.find(p.server_id, p.division, p.user_id)) {
            // Only the main window turns a listed stranger into a friend; from the group manager
            // the stranger is reported as already present.
            if (from == AddFrom::main_window && f->is_stranger()) {
                changed |= book.stranger_to_friend(*f, choice.group_id, choice.remark);
            } else {
                platform::prompts().message_box(
                    {already_friend(p, *f), gbk("提示"), platform::Icon::information});
            }
        } else if (book.insert_friend(choice.group_id, p.server_id, p.division, p.user_id,
                                      p.user_name, choice.remark)) {
            changed = true;
        }
        window.step(step);
    }
    return changed;
}

FriendGroup* add_group(FriendBook& book, const std::string& name) {
    // Checked against the loaded groups before the server is asked.
    if (book.group_name_taken(name)) {
        notice("分组名称重复！");
        return nullptr;
    }
    return book.create_group(name);
}

bool rename_group(FriendBook& book, FriendGroup& group, ModuleCalls& modules) {
    // An id of zero or below is refused here, in delete_group and in group_menu_state; keep the
    // three in step so that the menu offers just what works.
    if (group.id <= 0) {
        notice("无法修改默认分组！", true);
        return false;
    }
    // The id and name are copied because group may be destroyed while the editor is open. From
    // here on the group is reached through book.group(id).
    const int32_t id = group.id;
    std::string current = group.friend_group_name;
    for (;;) {
        std::string given;
        auto name = edit_text(modules, current, 1, &given);
        // The editor's loop may have seen the group go.
        FriendGroup* g = book.group(id);
        if (!name || !g) return false;
        if (book.group_name_taken(*name)) {
            notice("组名重复，请重新录入！");
            // The next round opens the editor with the original name again, not with the refused
            // one.
            continue;
        }
        // The editor saw a cut name: handing that back changes nothing.
        if (*name == g->friend_group_name || *name == given) return false;
        return book.rename_group(*g, *name);
    }
}

bool delete_group(FriendBook& book, FriendGroup& group) {
    if (group.id <= 0) {
        notice("无法删除默认分组！", true);
        return false;
    }
    // Friends refer to their group by id, so deleting a group still in use would leave them
    // pointing at nothing.
    if (book.holds_friends(group.id)) {
        notice("无法删除有用户的分组", true);
        return false;
    }
    return book.delete_group(group);
}

bool edit_remark(FriendBook& book, Friend& f, ModuleCalls& modules) {
    if (f.is_stranger()) {
        notice("无法修改陌生人备注！", true);
        return false;
    }
    std::string given;
    auto text = edit_text(modules, f.shown_name(), 0, &given);
    // Comparing with given, not with the full name, keeps a name cut by the editor from being
    // stored as a remark.
    if (!text || *text == given) return false;
    // Entering the plain user name means having no remark. For user "Li" with remark "Boss",
    // typing "Li" stores an empty remark; with no remark set there is nothing to do.
    if (*text == f.friend_user_name) {
        if (f.friend_remark.empty()) return false;
        text->clear();
    }
    return book.set_remark(f, *text);
}

bool view_profile(FriendBook& book, Friend& f, ModuleCalls& modules) {
    qz_profile_input in{};
    qz_profile_output out{};
    put(in.server_id, std::to_string(f.friend_server_id));
    put(in.division, f.friend_div_id);
    put(in.user_id, std::to_string(f.friend_user_id));
    put(in.remark, f.friend_remark);
    in.is_friend = f.is_stranger() ? 0 : 1;
    modules.run(module_profile_viewer, reinterpret_cast<intptr_t>(&in),
                reinterpret_cast<intptr_t>(&out));
    if (out.result != 1) return false;
    // The returned text is stored even when it equals the old remark, and an empty one clears it.
    return book.set_remark(f, field(out.text, sizeof out.text));
}

bool confirm_delete_friends() {
    return platform::prompts().message_box({gbk("确定要删除选中的联系人吗？"), gbk("警告"),
                                            platform::Icon::question, platform::Buttons::ok_cancel,
                                            platform::Answer::cancel}) == platform::Answer::ok;
}

bool move_friends(FriendBook& book, const std::vector<Friend*>& ticked, int32_t group_id) {
    if (ticked.empty()) {
        notice("请勾选需要移动的好友！", true);
        return false;
    }
    const std::string caption = gbk("正在将好友移至其他分组，请稍后...");
    bool changed = false;
    Progress window(static_cast<int32_t>(ticked.size()), caption);
    for (auto it = ticked.rbegin(); it != ticked.rend(); ++it) {
        // The |= form calls move_friend for every ticked friend, whatever the earlier ones
        // returned; changed = changed || ... would stop after the first success.
        changed |= book.move_friend(**it, group_id);
        window.step(caption);
    }
    return changed;
}

bool delete_friends(FriendBook& book, const std::vector<Friend*>& ticked) {
    if (ticked.empty()) {
        notice("请勾选需要删除的好友！", true);
        return false;
    }
    // Held across the question's loop, in which the list may change.
    std::vector<std::shared_ptr<Friend>> held;
    // shared gives null for a pointer not in the list; the null is kept and passed over in the
    // loop below.
    for (Friend* f : ticked) held.push_back(book.shared(f));
    if (!confirm_delete_friends()) return false;
    const std::string caption = gbk("正在删除好友...");
    bool changed = false;
    Progress window(static_cast<int32_t>(held.size()), caption);
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        // The friend must still be in the list after the question. Holding a share keeps its
        // address from being reused, so an equal pointer really means the same friend.
        if (*it && book.shared(it->get()) == *it) changed |= book.delete_friend(**it);
        window.step(caption);
    }
    return changed;
}

GroupMenuState group_menu_state(const FriendBook& book, const FriendGroup* group) {
    if (!group || group->id <= 0) return {};
    // Renaming is offered for an ordinary group, removal only while it is empty, matching the
    // checks in delete_group.
    return {true, !book.holds_friends(group->id)};
}

void MoveMenu::build(const FriendBook& book, int32_t except_group, bool every_group) {
    entries_.clear();
    map_.clear();
    // Only offered groups use up a number. With ids 3, 5 and 7 and except_group 5, group 3 gets
    // 0x10000000 and group 7 gets 0x10000001. A rebuild may give the same command to another
    // group, so commands hold only until the next build.
    int32_t command = first_command;
    for (const auto& g : book.groups()) {
        // With every_group set, except_group has no effect.
        bool offered =
            every_group ? g->id != stranger_group_id : g->id >= 0 && g->id != except_group;
        if (!offered) continue;
        entries_.push_back({command, g->id, g->friend_group_name});
        map_[command] = g->id;
        ++command;
    }
}

std::optional<int32_t> MoveMenu::group_for(int32_t command) const {
    auto it = map_.find(command);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

}  // namespace shell
