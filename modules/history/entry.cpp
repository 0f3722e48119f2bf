/*
 * Exports the entry points and has close_windows() run at unload.
 */
#include "history_window.h"
#include "kit.h"

QZKIT_MODULE_WITH_WINDOWS(history::code, 1, "会话记录", history::run, history::close_windows)
