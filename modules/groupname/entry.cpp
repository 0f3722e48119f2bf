/*
 * Exports the module's entry points, with groupname::run doing the work.
 */
#include "group_name.h"
#include "kit.h"

QZKIT_MODULE(groupname::code, 1, "新建群组", 0, 0, groupname::run)
