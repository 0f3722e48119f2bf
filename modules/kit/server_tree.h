// The tree of work servers and their divisions that the user picker and the address book
// show: a server's row holds its number; its division rows, made the first time it opens,
// hold the server, the division's code and its name (GBK).
#pragma once

#include <Qt>

#include "directory.h"

class QTreeWidgetItem;

namespace qzkit::server_tree {

constexpr int server_role = Qt::UserRole, division_role = Qt::UserRole + 1,
              loaded_role = Qt::UserRole + 2, name_role = Qt::UserRole + 3;

// Fills an opened server row with its divisions, once; a server that serves none (or cannot
// be asked) loses its indicator. Rows below the top do nothing.
void expand(Directory& directory, QTreeWidgetItem* row);

}  // namespace qzkit::server_tree
