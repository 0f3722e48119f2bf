// What the group server pushes (window message 2130): the push map read into a record, and
// the one reader of a group event's content that the group list, the group chat window and
// its pages share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "group/records.h"
#include "qzrt/dynamic.h"

namespace shell {

enum GroupPushKind : int32_t { push_chat = 1, push_event = 2 };

// One push as the group server sent it; texts are GBK, msg holds content bytes.
struct GroupPush {
    int32_t group_id = -1;
    int32_t id = -1;
    group::UserRecord user;  // whom the push is about: the sender, or the member an event names
    std::string msg;
    std::string ctime;
    int32_t flag = -1;
};

// None when "group_id", "id", "user_sid", "user_id" or "flag" is missing or not a decimal
// number; missing texts are empty.
std::optional<GroupPush> read_group_push(const qzrt::CMapData& map);

enum GroupEventNumber : int32_t {
    event_member_added = 1,
    event_member_removed = 2,
    event_group_changed = 3,
    event_group_dissolved = 4,
    event_member_left = 5,
    event_file_shared = 6,
    event_file_deleted = 7,
    event_last = 8,
};

// The file a shared-file event names (event 6; event 7 carries groupfile_id alone).
struct EventFile {
    int32_t groupfile_id = -1;
    int32_t file_sid = -1;
    int32_t file_id = -1;
    std::string file_name;
    std::string file_size;
    int32_t file_type = -1;
    std::string file_md5;
};

// int16 format (1), int16 event number (1 to 8), int32 notice length, then the notice as an
// int32-length-prefixed text (two int32s stand before its bytes; the inner one decides how
// many there are), then the event's fields: event 1 the group name, bulletin and creation
// time, event 3 the new name and bulletin (int32-length texts), event 6 and 7 the file.
struct GroupEvent {
    int32_t number = 0;
    std::string notice;  // what arrived of the notice's bytes
    std::vector<std::string> texts;
    EventFile file;
    // Every field of the event arrived; a content that ends early ends there.
    bool complete = false;

    // The one rule for taking a new name and bulletin: event 3 with both texts whole.
    bool changes_group() const { return number == event_group_changed && complete; }
};

// None when the content is shorter than its two numbers, its format is not 1 or its number
// is outside 1 to 8.
std::optional<GroupEvent> read_group_event(std::string_view content);

// The logged-in user as group pushes name people: server number, division code, user number
// (from the configuration; -1, "000000" and -1 when it holds none).
struct GroupIdentity {
    int32_t user_sid = -1;
    std::string user_dcode = "000000";
    int32_t user_id = -1;

    static GroupIdentity from_session();
    bool is(const GroupPush& p) const {
        return p.user.user_sid == user_sid && p.user.user_dcode == user_dcode &&
               p.user.user_id == user_id;
    }
};

}  // namespace shell
