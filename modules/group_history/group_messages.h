// The rules of the group history: the user's groups and a group's messages as slots 101 and
// 104 hand them out, read as the lines of a chat history.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "chat_history.h"
#include "qzmodule.h"

namespace group_history {

struct Group {
    int32_t id = 0;
    QString name;
};

// The groups of slot 101's list.
std::vector<Group> groups_of(const qz_record_list& list);
// The lines of slot 104's list: chat messages headed by their sender's user name (own when
// it is own_name), group events as notice lines; what shows nothing is left out.
std::vector<qzkit::ChatLine> lines_of(const qz_record_list& list, const std::string& own_name);
// The notice text of a group event's content; nothing when it is no event of ours.
std::optional<std::string> event_text(const std::string& content);

// The same, asked of the host; nothing when it could not be asked.
std::optional<std::vector<Group>> load_groups();
std::optional<std::vector<qzkit::ChatLine>> load_lines(int32_t group_id);

}  // namespace group_history
