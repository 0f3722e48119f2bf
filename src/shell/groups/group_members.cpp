#include "shell/groups/group_members.h"

#include <algorithm>

#include "platform/prompts.h"
#include "platform/text.h"
#include "sdk/qzmodule.h"
#include "wsclient/services.h"

namespace shell {
namespace {

using platform::gbk;

bool same(const group::UserRecord& a, const group::UserRecord& b) {
    return a.user_sid == b.user_sid && a.user_id == b.user_id && a.user_dcode == b.user_dcode;
}

void information(const char* utf8_text) {
    platform::prompts().message_box({gbk(utf8_text), gbk("提示"), platform::Icon::information,
                                     platform::Buttons::ok, platform::Answer::ok});
}

// Slots 98 and 99 take the members as a list of user records, freed here.
int32_t call_users_slot(int32_t slot, int32_t group_id,
                        const std::vector<group::UserRecord>& users) {
    wsclient::RecordList list;
    for (auto& u : users) list.push_back(new group::UserItem(u));
    auto fn = reinterpret_cast<qz_group_users_fn>(wsclient::get_service(slot));
    int32_t r = fn(group_id, reinterpret_cast<const qz_record_list*>(&list));
    for (auto* r : list) delete r;
    return r;
}

}  // namespace

std::optional<std::vector<group::UserRecord>> members_to_add(
    const std::vector<group::GroupMember>& shown, const std::vector<PickedUser>& picked) {
    std::vector<group::UserRecord> out;
    for (const PickedUser& p : picked) {
        group::UserRecord u{p.server_id, p.division,  p.division_name,
                            p.user_id,   p.user_code, p.user_name};
        bool member = std::any_of(shown.begin(), shown.end(),
                                  [&](const group::GroupMember& m) { return same(m.user, u); });
        bool twice = std::any_of(out.begin(), out.end(), [&](auto& o) { return same(o, u); });
        if (!member && !twice) out.push_back(std::move(u));
    }
    if (shown.size() + out.size() > group_member_limit) return std::nullopt;
    return out;
}

std::vector<group::UserRecord> members_to_remove(const std::vector<group::GroupMember>& selected) {
    std::vector<group::UserRecord> out;
    for (auto& m : selected)
        if (m.flag != 1) out.push_back(m.user);
    return out;
}

bool add_group_members(ModuleCalls& modules, int32_t group_id,
                       const std::vector<group::GroupMember>& shown) {
    auto picked = pick_users(modules);
    if (!picked) return false;
    auto users = members_to_add(shown, *picked);
    if (!users) {
        information("当前群组人数上限为200人！");
        return false;
    }
    if (call_users_slot(98, group_id, *users) != 0) {
        information("添加用户失败，请去除已添加用户后再重试，如问题未解决，请联系管理员！");
        return false;
    }
    return true;
}

bool remove_group_members(int32_t group_id, const std::vector<group::GroupMember>& selected) {
    auto answer = platform::prompts().message_box(
        {gbk("确定要移除此群组成员吗？"), gbk("提示"), platform::Icon::question,
         platform::Buttons::ok_cancel, platform::Answer::cancel});
    if (answer != platform::Answer::ok) return false;
    call_users_slot(99, group_id, members_to_remove(selected));
    return true;
}

}  // namespace shell
