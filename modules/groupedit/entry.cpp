/*
 * Registers groupedit::run as the module that edits group data.
 */
#include "group_edit.h"
#include "kit.h"

QZKIT_MODULE(groupedit::code, 1, "修改群资料", 0, 0, groupedit::run)
