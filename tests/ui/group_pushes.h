// The group server's pushes as the panel receives them (2130): the notification map and an
// event's content bytes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "group/records.h"
#include "group/threads.h"
#include "platform/text.h"
#include "qzrt/dynamic.h"

namespace uitest {

// Format 1, the event's number, the notice's length and the notice as an int32-length text.
inline std::string group_event(int number, const std::string& notice) {
    std::string b{0, 1, 0, char(number)};
    uint32_t n = notice.size();
    for (int twice = 0; twice < 2; ++twice)
        for (int s = 24; s >= 0; s -= 8) b += char((n >> s) & 0xff);
    return b + notice;
}

// A push about user user_id of server 1, division 110000.
inline std::unique_ptr<platform::Payload> group_push(int group, int flag, const std::string& msg,
                                                     const std::string& user_id = "7") {
    qzrt::CMapData m{{"group_id", std::to_string(group)},
                     {"id", "1"},
                     {"user_sid", "1"},
                     {"user_dcode", "110000"},
                     {"user_id", user_id},
                     {"user_name", "x"},
                     {"msg", msg},
                     {"ctime", "t"},
                     {"flag", std::to_string(flag)}};
    return std::make_unique<group::NotificationPayload>(std::move(m));
}

// A group this user administers, as the group list carries it.
inline group::GroupInfo* owned_group(int id, const char* name) {
    auto* g = new group::GroupInfo;
    g->group_id = id;
    g->group_name = platform::gbk(name);
    g->flag = 1;
    return g;
}

// What 2131 and 2135 carry: the loaded records.
inline std::unique_ptr<platform::Payload> group_list(std::vector<wsclient::OwnedRecord*> records) {
    return std::make_unique<group::ListPayload>(new wsclient::RecordList(std::move(records)));
}

// The shared file the page lists.
inline group::GroupFile shared_file() {
    group::GroupFile f;
    f.groupfile_id = 11;
    f.file_sid = 1;
    f.file_id = 5;
    f.file_name = "report.doc";
    f.file_size = "3000";
    f.file_type = 0;
    f.file_md5 = "0123456789abcdef0123456789abcdef";
    f.ctime = "2026-12-24 10:00:00";
    return f;
}

}  // namespace uitest
