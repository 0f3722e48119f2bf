#include "shell/groups/group_list.h"

#include <algorithm>
#include <cstring>

#include "group/records.h"
#include "platform/prompts.h"
#include "platform/text.h"
#include "sdk/qzmodule.h"
#include "wsclient/services.h"

namespace shell {
namespace {

using platform::gbk;

void information(const char* utf8_text) {
    platform::prompts().message_box({gbk(utf8_text), gbk("提示"), platform::Icon::information,
                                     platform::Buttons::ok, platform::Answer::ok});
}

bool confirmed(const char* utf8_question) {
    return platform::prompts().message_box({gbk(utf8_question), gbk("提示"),
                                            platform::Icon::question, platform::Buttons::ok_cancel,
                                            platform::Answer::cancel}) == platform::Answer::ok;
}

template <std::size_t N>
void put(char (&field)[N], const std::string& s) {
    std::size_t n = std::min(s.size(), N - 1);
    std::memcpy(field, s.data(), n);
    field[n] = '\0';
}

template <std::size_t N>
std::string field_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

template <class Fn>
Fn service(int32_t slot) {
    return reinterpret_cast<Fn>(wsclient::get_service(slot));
}

}  // namespace

void GroupBook::rebuild(const wsclient::RecordList& list) {
    std::lock_guard hold(lock_);
    entries_.clear();
    for (wsclient::OwnedRecord* r : list) {
        auto* g = dynamic_cast<group::GroupInfo*>(r);
        if (!g) continue;
        entries_.push_back(std::make_unique<GroupEntry>(
            GroupEntry{g->group_id, g->group_name, g->group_bulletin, g->ctime,
                       g->flag == 1 ? role_owner : role_member}));
    }
}

void GroupBook::clear() {
    std::lock_guard hold(lock_);
    entries_.clear();
}

GroupEntry* GroupBook::find(int32_t group_id) const {
    for (auto& e : entries_)
        if (e->group_id == group_id) return e.get();
    return nullptr;
}

GroupEntry& GroupBook::add(GroupEntry e) {
    std::lock_guard hold(lock_);
    entries_.push_back(std::make_unique<GroupEntry>(std::move(e)));
    return *entries_.back();
}

bool GroupBook::remove(int32_t group_id) {
    std::lock_guard hold(lock_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](auto& e) { return e->group_id == group_id; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

PushOutcome follow_push(GroupBook& book, const GroupPush& push, const GroupIdentity& me) {
    PushOutcome out;
    out.group_id = push.group_id;
    GroupEntry* g = book.find(push.group_id);
    if (push.flag == push_chat) {
        if (g) out.step = PushStep::chat;
        return out;
    }
    if (push.flag != push_event) return out;
    auto e = read_group_event(push.msg);
    if (!e) return out;
    if (!g) {
        // Only being added brings a group the list does not hold.
        if (e->number == event_member_added && e->complete) {
            book.add({push.group_id, e->texts[0], e->texts[1], e->texts[2], role_member});
            out.step = PushStep::added;
        }
        return out;
    }
    switch (e->number) {
        case event_member_removed:
            if (!me.is(push)) {
                out.step = PushStep::pass;
                break;
            }
            out.notice = gbk("群组 ") + g->group_name + gbk(" 管理员已将您移出!");
            book.remove(push.group_id);
            out.step = PushStep::removed;
            break;
        case event_group_changed:
            if (!e->changes_group()) break;
            {
                std::lock_guard hold(book.lock());
                g->group_name = e->texts[0];
                g->group_bulletin = e->texts[1];
            }
            out.step = PushStep::renamed;
            break;
        case event_group_dissolved:
            if (!me.is(push)) out.notice = gbk("您的群组 ") + g->group_name + gbk(" 已被解散！");
            book.remove(push.group_id);
            out.step = PushStep::removed;
            break;
        case event_member_left:
            if (me.is(push)) {
                book.remove(push.group_id);
                out.step = PushStep::removed;
            } else {
                out.step = PushStep::pass;
            }
            break;
        default:  // 1 for a known group, 6, 7, 8
            out.step = PushStep::pass;
            break;
    }
    return out;
}

std::vector<int> group_menu(const GroupEntry* row) {
    if (!row) return {cmd_group_new};
    if (row->role == role_owner)
        return {cmd_group_send, cmd_group_new, cmd_group_edit, cmd_group_dissolve};
    return {cmd_group_send, cmd_group_new, cmd_group_leave};
}

GroupEditRequest group_edit_request(const GroupEntry& e) {
    GroupEditRequest r;
    std::memset(&r, 0, sizeof r);
    r.mode = QZ_GROUP_EDIT_MODE;
    r.group_id = e.group_id;
    put(r.name, e.group_name);
    put(r.bulletin, e.group_bulletin);
    put(r.ctime, e.ctime);
    r.role = e.role;
    return r;
}

void take_edited(GroupEntry& e, const GroupEditRequest& r) {
    if (r.result != 1) return;
    e.group_name = field_text(r.name);
    e.group_bulletin = field_text(r.bulletin);
}

std::optional<GroupEntry> create_group(ModuleCalls& modules) {
    qz_group_name_record record;
    std::memset(&record, 0, sizeof record);
    modules.run(module_new_group_name, 0, reinterpret_cast<intptr_t>(&record));
    std::string name = field_text(record.name);
    if (!record.confirmed || name.empty()) return std::nullopt;
    int32_t id = -1;
    char ctime[QZ_TIME_TEXT_SIZE] = {};
    int32_t r = service<qz_create_group_fn>(95)(name.c_str(), &id, ctime);
    if (r == -2) {
        show_group_server_unreachable();
        return std::nullopt;
    }
    if (r != 0) {
        information("添加群组失败！");
        return std::nullopt;
    }
    return GroupEntry{id, name, std::string(), field_text(ctime), role_owner};
}

void show_group_server_unreachable() {
    information("连接服务器失败，请稍后重试！");
}

bool dissolve_group(int32_t group_id) {
    if (!confirmed("确定要解散群吗，您将失去所有的群聊天记录和共享信息？")) return false;
    service<qz_group_id_fn>(97)(group_id);
    return true;
}

bool leave_group(int32_t group_id) {
    if (!confirmed("确定要退出群吗？")) return false;
    service<qz_group_id_fn>(100)(group_id);
    return true;
}

}  // namespace shell
