/*
 * Declares the module that enters at profileviewer::run under profileviewer::code.
 */
#include "kit.h"
#include "profile_viewer.h"

QZKIT_MODULE(profileviewer::code, 1, "个人资料", 0, 0, profileviewer::run)
