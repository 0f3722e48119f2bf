#include "kit.h"
#include "searches.h"
#include "user_picker.h"

// The module's end joins the search threads still running.
QZKIT_MODULE_WITH_WINDOWS(userpicker::code, 1, "选择用户", userpicker::run,
                          userpicker::end_searches)

// At quit: searches stop after their current request.
QZ_MODULE_EXPORT void stopAllThread(void) {
    userpicker::stop_searches();
}
