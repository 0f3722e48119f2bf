/*
 * Declares the module that enters at userpicker::run under userpicker::code.
 */
#include "kit.h"
#include "user_picker.h"

QZKIT_MODULE(userpicker::code, 1, "选择用户", 0, 0, userpicker::run)
