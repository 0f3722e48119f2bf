#include "file_manager.h"
#include "kit.h"

namespace {
int32_t start(intptr_t a, intptr_t b) {
    qzkit::at_end(filemanager::close_window);
    return filemanager::run(a, b);
}
}  // namespace

// Not an application of the applications page: that page would hand it an application entry
// where a request may stand.
QZKIT_MODULE(filemanager::code, 1, "文件管理", 0, 0, start)
