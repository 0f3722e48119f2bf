/*
 * Fills a server's row with one child per division when it is first opened, keeping on each child
 * the data needed to ask for its users.
 */
#include "server_tree.h"

#include <QByteArray>
#include <QTreeWidgetItem>

#include "kit.h"

namespace qzkit::server_tree {

void expand(Directory& directory, QTreeWidgetItem* row) {
    if (row->parent() || row->data(0, loaded_role).toBool()) return;
    // Marked before asking, so a server that gave no divisions is not asked again at the next
    // opening.
    row->setData(0, loaded_role, true);
    const int32_t server = row->data(0, server_role).toInt();
    for (const auto& d : directory.divisions(server)) {
        auto* child = new QTreeWidgetItem(row);
        child->setText(0, QStringLiteral("%1（%2）").arg(from_gbk(d.name), from_gbk(d.code)));
        child->setData(0, server_role, server);
        child->setData(0, division_role, QString::fromStdString(d.code));
        child->setData(0, name_role, QByteArray::fromStdString(d.name));
    }
    if (row->childCount() == 0) row->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
}

}  // namespace qzkit::server_tree
