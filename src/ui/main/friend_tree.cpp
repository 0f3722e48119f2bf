#include "ui/main/friend_tree.h"

#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "platform/text.h"
#include "ui/ui_text.h"

namespace ui {
namespace {

constexpr int role_kind = Qt::UserRole;
constexpr int role_object = Qt::UserRole + 1;
enum Kind { kind_group = 1, kind_friend = 2 };

QIcon drawn(QColor fill, bool folder) {
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(fill.darker(150));
    p.setBrush(fill);
    if (folder) {
        p.drawRect(1, 4, 13, 10);
        p.drawRect(1, 2, 6, 3);
    } else {
        p.drawEllipse(4, 1, 7, 7);
        p.drawRoundedRect(2, 9, 11, 6, 3, 3);
    }
    return QIcon(pm);
}

}  // namespace

QIcon FriendTree::image(Image i) {
    switch (i) {
        case image_online:
            return drawn(QColor(0x2e, 0xa0, 0x43), false);
        case image_group:
            return drawn(QColor(0xe8, 0xb8, 0x4a), true);
        default:
            return drawn(QColor(0xa0, 0xa0, 0xa0), false);
    }
}

FriendTree::FriendTree(QWidget* parent) : QTreeWidget(parent) {
    setObjectName(QStringLiteral("1008"));
    setHeaderHidden(true);
    setColumnCount(1);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::InternalMove);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setAccessibleName(QStringLiteral("好友"));
}

shell::FriendGroup* FriendTree::group_of(const QTreeWidgetItem* row) {
    if (!row || row->data(0, role_kind).toInt() != kind_group) return nullptr;
    return reinterpret_cast<shell::FriendGroup*>(row->data(0, role_object).value<quintptr>());
}

shell::Friend* FriendTree::friend_of(const QTreeWidgetItem* row) {
    if (!row || row->data(0, role_kind).toInt() != kind_friend) return nullptr;
    return reinterpret_cast<shell::Friend*>(row->data(0, role_object).value<quintptr>());
}

QTreeWidgetItem* FriendTree::group_row(int32_t group_id) const {
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (auto* g = group_of(topLevelItem(i)); g && g->id == group_id) return topLevelItem(i);
    return nullptr;
}

QTreeWidgetItem* FriendTree::friend_row(const shell::Friend* f) const {
    auto it = friend_rows_.find(f);
    return it == friend_rows_.end() ? nullptr : it->second;
}

QTreeWidgetItem* FriendTree::add_group_row(shell::FriendGroup* g) {
    auto* row = new QTreeWidgetItem(this);
    row->setText(0, shown(g->friend_group_name));
    row->setIcon(0, image(image_group));
    row->setData(0, role_kind, kind_group);
    row->setData(0, role_object, QVariant::fromValue(reinterpret_cast<quintptr>(g)));
    // Groups take drops; they are not dragged.
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled);
    row->setExpanded(true);
    return row;
}

QTreeWidgetItem* FriendTree::add_friend_row(shell::Friend* f) {
    QTreeWidgetItem* group = group_row(f->friend_group_id);
    if (!group) return nullptr;
    auto* row = new QTreeWidgetItem(group);
    row->setData(0, role_kind, kind_friend);
    row->setData(0, role_object, QVariant::fromValue(reinterpret_cast<quintptr>(f)));
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
    delete friend_row(f);  // one row per friend
    friend_rows_[f] = row;
    update_friend_row(f);
    return row;
}

void FriendTree::update_friend_row(const shell::Friend* f) {
    if (auto* row = friend_row(f)) {
        row->setText(0, shown(f->shown_name()));
        row->setIcon(0, image(f->online_state == 1 ? image_online : image_offline));
    }
}

void FriendTree::remove_friend_row(const shell::Friend* f) {
    auto it = friend_rows_.find(f);
    if (it == friend_rows_.end()) return;
    delete it->second;
    friend_rows_.erase(it);
}

void FriendTree::build(const shell::FriendBook& book) {
    // Groups the person folded stay folded; the others, and new ones, open.
    std::set<int32_t> folded;
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (auto* g = group_of(topLevelItem(i)); g && !topLevelItem(i)->isExpanded())
            folded.insert(g->id);
    friend_rows_.clear();
    clear();
    for (const auto& g : book.groups()) add_group_row(g.get());
    for (const auto& f : book.friends()) add_friend_row(f.get());
    for (int i = 0; i < topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = topLevelItem(i);
        sort_rows(row);
        row->setExpanded(!folded.count(group_of(row)->id));
    }
}

void FriendTree::sort_group(int32_t group_id) {
    if (QTreeWidgetItem* group = group_row(group_id)) sort_rows(group);
}

void FriendTree::place_friend_row(const shell::Friend* f) {
    QTreeWidgetItem* row = friend_row(f);
    QTreeWidgetItem* group = row ? row->parent() : nullptr;
    if (!group) return;
    const bool current = currentItem() == row;
    const bool open = group->isExpanded();
    group->takeChild(group->indexOfChild(row));
    // The other rows are in order: the first that f goes before is its place.
    int lo = 0, hi = group->childCount();
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (shell::friend_before(*friend_of(group->child(mid)), *f))
            lo = mid + 1;
        else
            hi = mid;
    }
    group->insertChild(lo, row);
    group->setExpanded(open);
    if (current) setCurrentItem(row);
}

void FriendTree::sort_rows(QTreeWidgetItem* group) {
    QTreeWidgetItem* current = currentItem();
    const bool open = group->isExpanded();
    QList<QTreeWidgetItem*> rows = group->takeChildren();
    std::stable_sort(rows.begin(), rows.end(), [](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        return shell::friend_before(*friend_of(a), *friend_of(b));
    });
    group->addChildren(rows);
    group->setExpanded(open);
    if (current && current->parent() == group) setCurrentItem(current);
}

void FriendTree::sort_groups() {
    QList<QTreeWidgetItem*> rows;
    std::set<const QTreeWidgetItem*> open;
    // Taking rows out folds them: the open ones are noted first.
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (topLevelItem(i)->isExpanded()) open.insert(topLevelItem(i));
    while (topLevelItemCount() > 0) rows.append(takeTopLevelItem(0));
    std::stable_sort(rows.begin(), rows.end(), [](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        return shell::group_before(*group_of(a), *group_of(b));
    });
    for (auto* row : rows) {
        addTopLevelItem(row);
        row->setExpanded(open.count(row) > 0);
    }
}

int32_t FriendTree::drop_group(QDropEvent* e) const {
    QTreeWidgetItem* dragged = currentItem();
    shell::Friend* f = friend_of(dragged);
    shell::FriendGroup* target = group_of(itemAt(e->position().toPoint()));
    if (!f || !target || target->id == f->friend_group_id || target->id == shell::stranger_group_id)
        return INT32_MIN;
    return target->id;
}

void FriendTree::dragMoveEvent(QDragMoveEvent* e) {
    QTreeWidget::dragMoveEvent(e);
    auto* de = static_cast<QDropEvent*>(e);
    if (drop_group(de) == INT32_MIN) e->ignore();
}

void FriendTree::dropEvent(QDropEvent* e) {
    // The rows are the window's to move: the default move would leave the lists behind.
    int32_t group = drop_group(e);
    e->setDropAction(Qt::IgnoreAction);
    e->accept();
    if (group != INT32_MIN && on_drop) on_drop(friend_of(currentItem()), group);
}

void FriendTree::keyPressEvent(QKeyEvent* e) {
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && friend_of(currentItem())) {
        if (on_activate) on_activate(friend_of(currentItem()));
        return;
    }
    QTreeWidget::keyPressEvent(e);
}

FriendPage::FriendPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("236"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    tree_ = new FriendTree(this);
    layout->addWidget(tree_);
}

}  // namespace ui
