// The group history (0x10000012): the messages of one of the user's groups, by day, with a
// search, in one window with a choice of the group.
#pragma once

#include <cstdint>

namespace group_history {

constexpr int32_t code = 0x10000012;

// work(QZ_GROUP_HISTORY_OPEN, group): opens (or raises) the window on that group, or on the
// first of the user's groups for 0. work(QZ_GROUP_HISTORY_CLOSE, group): closes it when it is
// open (for a group other than 0, only while it shows that group). 0, or -1 when the groups
// could not be read or the call is none of these.
int32_t run(intptr_t a, intptr_t b);
void close_window();

}  // namespace group_history
