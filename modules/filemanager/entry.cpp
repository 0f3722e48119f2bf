#include "file_manager.h"
#include "kit.h"

// Not an application of the applications page: that page would hand it an application entry
// where a request may stand.
QZKIT_MODULE_WITH_WINDOWS(filemanager::code, 1, "文件管理", filemanager::run,
                          filemanager::close_window)
