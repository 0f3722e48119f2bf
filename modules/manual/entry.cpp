#include "kit.h"
#include "manual.h"

// Opened from the tray menu; the demo's applications page keeps to its own applications.
QZKIT_MODULE_WITH_WINDOWS(manual::code, 1, "使用说明", manual::run, manual::close_window)
