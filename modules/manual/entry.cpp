#include "kit.h"
#include "manual.h"

namespace {
int32_t start(intptr_t a, intptr_t b) {
    qzkit::at_end(manual::close_window);
    return manual::run(a, b);
}
}  // namespace

// Opened from the tray menu; the demo's applications page keeps to its own applications.
QZKIT_MODULE(manual::code, 1, "使用说明", 0, 0, start)
