#include "history_window.h"
#include "kit.h"

namespace {
int32_t start(intptr_t a, intptr_t b) {
    qzkit::at_end(history::close_windows);
    return history::run(a, b);
}
}  // namespace

QZKIT_MODULE(history::code, 1, "会话记录", 0, 0, start)
