/*
 * Registers the group history with its run function and window-closing function.
 */
#include "group_history.h"
#include "kit.h"

QZKIT_MODULE_WITH_WINDOWS(group_history::code, 1, "群组会话记录", group_history::run,
                          group_history::close_window)
