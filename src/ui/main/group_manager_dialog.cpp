/*
 * Shows the groups in a tree and the chosen group's friends in a checkable list, and applies
 * renames, moves, remarks, deletions and additions to the FriendBook it was given. What is shown
 * follows from shown_group_: picking a tree row sets it, and the name field and the list are
 * refilled from it. The list rows hold raw Friend addresses, so the list is refilled after a
 * successful change to the book. reselecting_ and QSignalBlocker keep the dialog's own updates of
 * tree and list from being handled as the person's.
 */
#include "ui/main/group_manager_dialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "platform/prompts.h"
#include "platform/text.h"
#include "ui/main/group_dialogs.h"
#include "ui/ui_text.h"

namespace ui {
namespace {

// The two roles can share a number because role_group is set on rows of tree_ and role_friend on
// rows of list_.
constexpr int role_group = Qt::UserRole;   // group id; absent on the root
constexpr int role_friend = Qt::UserRole;  // Friend* of a list row

// Undoes the cast made in show_friends. The address is good only while the book still holds that
// friend.
shell::Friend* friend_of(const QTreeWidgetItem* row) {
    return row ? reinterpret_cast<shell::Friend*>(row->data(0, role_friend).value<quintptr>())
               : nullptr;
}

// Draws each cell's right and bottom edge.
class GridLines : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* p, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The base paints first, so the lines lie on top of the cell's background and text.
        QStyledItemDelegate::paint(p, option, index);
        // The view uses one painter for many cells, so the pen is put back afterwards.
        p->save();
        p->setPen(GroupManagerDialog::grid_colour());
        const QRect r = option.rect;
        // QRect's right and bottom lie inside the cell: one 142 wide starting at x = 0 has its
        // right edge at 141. Neighbouring cells therefore never draw the same line twice.
        p->drawLine(r.bottomLeft(), r.bottomRight());
        p->drawLine(r.topRight(), r.bottomRight());
        p->restore();
    }
};

}  // namespace

// The widgets are made first, then connected, and build_tree runs last because it writes to the
// name field, the list and the Save button.
GroupManagerDialog::GroupManagerDialog(shell::FriendBook& book, shell::ModuleCalls& modules,
                                       std::optional<int32_t> initial_group, QWidget* parent)
    : QDialog(parent), book_(book), modules_(modules) {
    setObjectName(QStringLiteral("207"));
    setWindowTitle(QStringLiteral("组管理"));

    tree_ = new QTreeWidget(this);
    tree_->setObjectName(QString::number(tree_groups));
    tree_->setHeaderHidden(true);
    list_ = new QTreeWidget(this);
    list_->setObjectName(QString::number(list_friends));
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Grid lines between the cells, as a list view's grid.
    list_->setItemDelegate(new GridLines(list_));
    list_->setHeaderLabels(
        {QStringLiteral("好友名称"), QStringLiteral("好友备注"), QStringLiteral("好友分组")});
    list_->setColumnWidth(0, 142);
    list_->setColumnWidth(1, 150);
    list_->setColumnWidth(2, 150);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    all_ = new QCheckBox(QStringLiteral("全选"), this);
    all_->setObjectName(QString::number(check_all));
    name_ = new QLineEdit(this);
    name_->setObjectName(QString::number(edit_name));
    // Counts UTF-16 units, not stored bytes, so a name that fits here can still be turned down by
    // typed in save.
    name_->setMaxLength(128);
    save_ = new QPushButton(QStringLiteral("保存(&S)"), this);
    save_->setObjectName(QString::number(button_save));
    auto* add = new QPushButton(QStringLiteral("添加好友(&F)"), this);
    add->setObjectName(QString::number(button_add_friends));
    auto* close = new QPushButton(QStringLiteral("关闭(&C)"), this);
    close->setObjectName(QString::number(button_close));

    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(QStringLiteral("分组列表:"), this), 0, 0);
    grid->addWidget(tree_, 1, 0, 3, 1);
    auto* name_row = new QHBoxLayout;
    auto* name_label = new QLabel(QStringLiteral("分组名称:"), this);
    name_label->setBuddy(name_);
    name_row->addWidget(name_label);
    name_row->addWidget(name_, 1);
    name_row->addWidget(save_);
    grid->addLayout(name_row, 0, 1);
    grid->addWidget(list_, 1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(all_);
    buttons->addStretch(1);
    buttons->addWidget(add);
    buttons->addWidget(close);
    grid->addLayout(buttons, 2, 1);
    grid->setColumnStretch(1, 1);
    tree_->setMaximumWidth(170);
    resize(660, 400);

    connect(tree_, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* c, QTreeWidgetItem* p) { on_group_changed(c, p); });
    connect(name_, &QLineEdit::textChanged, this, [this] { update_save(); });
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    connect(add, &QPushButton::clicked, this, [this] { add_friends(); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    // clicked, not toggled: update_check_all sets this box from code, and toggled would then tick
    // or untick every row.
    connect(all_, &QCheckBox::clicked, this, [this](bool on) {
        // Without the blocker each row would fire itemChanged and recompute the box while only
        // part of the rows are done. The view still repaints, since the model's own signals are
        // not blocked.
        QSignalBlocker block(list_);
        for (int i = 0; i < list_->topLevelItemCount(); ++i)
            list_->topLevelItem(i)->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
    });
    connect(list_, &QTreeWidget::itemChanged, this, [this] { update_check_all(); });
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* row) {
        if (shell::Friend* f = friend_of(row); f && shell::view_profile(book_, *f, modules_)) {
            changed_now();
            show_friends();
        }
    });
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // The menu is null when no row is selected, and exec gives null when it is dismissed.
        // Otherwise the action's data is the number run_command expects.
        if (QMenu* m = friend_menu()) {
            if (QAction* a = m->exec(list_->viewport()->mapToGlobal(at)))
                run_command(a->data().toInt());
        }
    });

    // Only a wish at this point: build_tree falls back to the root if the book has no such group.
    shown_group_ = initial_group;
    build_tree();
}

// None for a null row and for the root. Without the isValid test the root would read as 0 and
// could not be told from a group with id 0.
std::optional<int32_t> GroupManagerDialog::group_id_of(const QTreeWidgetItem* row) {
    if (!row || !row->data(0, role_group).isValid()) return std::nullopt;
    return row->data(0, role_group).toInt();
}

void GroupManagerDialog::build_tree() {
    // clear and setCurrentItem both emit currentItemChanged. The flag makes on_group_changed
    // ignore them, or it could ask about an unsaved name in the middle of the rebuild.
    reselecting_ = true;
    tree_->clear();
    auto* root = new QTreeWidgetItem(tree_, {QStringLiteral("全部好友")});
    QTreeWidgetItem* select = root;
    for (const auto& g : book_.groups()) {
        auto* row = new QTreeWidgetItem(root, {shown(g->friend_group_name)});
        row->setData(0, role_group, g->id);
        if (shown_group_ && *shown_group_ == g->id) select = row;
    }
    root->setExpanded(true);
    tree_->setCurrentItem(select);
    reselecting_ = false;
    // Read back from the row really selected. If shown_group_ was 7 and the book has no group 7
    // any more, select is still the root, so this becomes none and every friend is listed.
    shown_group_ = group_id_of(select);
    shown_name_ = select == root ? QString() : select->text(0);
    name_->setText(shown_name_);
    // The root and groups with an id of 0 or less cannot be renamed.
    bool fixed = !shown_group_ || *shown_group_ <= 0;
    name_->setReadOnly(fixed);
    show_friends();
    // Needed after a rename: the field already holds the new name, so setText emits no textChanged
    // and Save would otherwise stay enabled.
    update_save();
}

// Refills the list from the book. Ticks and selection are lost, as every row is new and starts
// unticked.
void GroupManagerDialog::show_friends() {
    QSignalBlocker block(list_);
    list_->clear();
    for (const auto& f : book_.friends()) {
        if (shown_group_ && f->friend_group_id != *shown_group_) continue;
        // A friend whose group is not in the book still gets a row, with an empty group cell.
        shell::FriendGroup* g = book_.group(f->friend_group_id);
        auto* row = new QTreeWidgetItem(list_, {shown(f->friend_user_name), shown(f->friend_remark),
                                                g ? shown(g->friend_group_name) : QString()});
        row->setData(0, role_friend, QVariant::fromValue(reinterpret_cast<quintptr>(f.get())));
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        row->setCheckState(0, Qt::Unchecked);
    }
    // The blocker held back itemChanged, so the box is brought up to date by hand.
    update_check_all();
}

// An id without a row selects the root. Unless reselecting_ is set, the change runs
// on_group_changed, including its question about an unsaved name.
void GroupManagerDialog::select_group(std::optional<int32_t> id) {
    QTreeWidgetItem* root = tree_->topLevelItem(0);
    QTreeWidgetItem* target = root;
    for (int i = 0; id && i < root->childCount(); ++i)
        if (group_id_of(root->child(i)) == id) target = root->child(i);
    tree_->setCurrentItem(target);
}

void GroupManagerDialog::on_group_changed(QTreeWidgetItem* current, QTreeWidgetItem* previous) {
    if (reselecting_ || !current) return;
    // An enabled Save button is the sign of an edited, unsaved name. Any answer but ok drops the
    // edit and goes on to the new group.
    if (save_->isEnabled()) {
        auto answer = platform::prompts().message_box(
            {platform::gbk("是否保存当前分组名称？"), platform::gbk("警告"),
             platform::Icon::question, platform::Buttons::ok_cancel, platform::Answer::cancel});
        if (answer == platform::Answer::ok) {
            // The name is saved for the group still shown; a refused name keeps it shown.
            std::optional<int32_t> next = group_id_of(current);
            // The next group was noted as an id because a successful save rebuilds the tree and
            // deletes the row current points to.
            if (!save()) {
                // Going back to the old row must not enter this handler again, or the question
                // could be asked a second time.
                reselecting_ = true;
                select_group(shown_group_);
                reselecting_ = false;
                return;
            }
            // Saving rebuilt the tree: show what the person chose.
            shown_group_ = next;
            build_tree();
            return;
        }
    }
    (void)previous;
    shown_group_ = group_id_of(current);
    shown_name_ = shown_group_ ? current->text(0) : QString();
    name_->setText(shown_name_);
    name_->setReadOnly(!shown_group_ || *shown_group_ <= 0);
    show_friends();
    update_save();
}

// With "A" shown, "A" and an empty field disable Save and "B" enables it. on_group_changed and
// save read the button's state as "there is a name to save", so it must not be disabled for other
// reasons.
void GroupManagerDialog::update_save() {
    save_->setEnabled(!name_->isReadOnly() && !name_->text().isEmpty() &&
                      name_->text() != shown_name_);
}

void GroupManagerDialog::update_check_all() {
    // An empty list does not count as all ticked.
    bool every = list_->topLevelItemCount() > 0;
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        every = every && list_->topLevelItem(i)->checkState(0) == Qt::Checked;
    all_->setChecked(every);
}

// True only when the book took the new name. The button's state is tested too because callers can
// come here without a click.
bool GroupManagerDialog::save() {
    shell::FriendGroup* g = shown_group_ ? book_.group(*shown_group_) : nullptr;
    if (!g || !save_->isEnabled()) return false;
    auto name = typed(name_->text());
    if (!name) return false;
    if (book_.group_name_taken(*name)) {
        shell::notice("组名重复，请重新录入！");
        // Clearing the field also disables Save, so leaving the group afterwards does not ask
        // about the rejected name.
        name_->clear();
        return false;
    }
    if (!book_.rename_group(*g, *name)) return false;
    changed_now();
    build_tree();
    return true;
}

void GroupManagerDialog::add_friends() {
    std::optional<int32_t> pre = shown_group_;
    if (shell::add_friends(book_, modules_, shell::AddFrom::group_manager,
                           ChooseGroupDialog::chooser(book_, pre, this))) {
        changed_now();
        // The chooser can create a group even when no friend is added in the end. With 3 group
        // rows and 4 groups in the book, the tree is rebuilt to show the new one.
        build_tree();
    } else if (tree_->topLevelItem(0)->childCount() != static_cast<int>(book_.groups().size())) {
        build_tree();
    }
}

std::vector<shell::Friend*> GroupManagerDialog::ticked() const {
    std::vector<shell::Friend*> out;
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        if (list_->topLevelItem(i)->checkState(0) == Qt::Checked)
            out.push_back(friend_of(list_->topLevelItem(i)));
    return out;
}

std::vector<shell::Friend*> GroupManagerDialog::selected() const {
    std::vector<shell::Friend*> out;
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        if (list_->topLevelItem(i)->isSelected()) out.push_back(friend_of(list_->topLevelItem(i)));
    return out;
}

// Rows not named are unticked, and friends without a row are ignored. Signals stay on, so the
// select-all box follows.
void GroupManagerDialog::tick(const std::vector<const shell::Friend*>& friends) {
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        auto* row = list_->topLevelItem(i);
        bool on = std::find(friends.begin(), friends.end(), friend_of(row)) != friends.end();
        row->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
    }
}

QMenu* GroupManagerDialog::friend_menu() {
    auto rows = selected();
    if (rows.empty()) return nullptr;
    // The dialog keeps one menu at a time: a returned pointer is valid until the next call that
    // builds one.
    delete menu_;
    menu_ = new QMenu(this);
    menu_->setObjectName(QStringLiteral("155"));
    auto add = [&](int cmd, const char* text) {
        menu_->addAction(QString::fromUtf8(text))->setData(cmd);
    };
    add(cmd_profile, "查看资料(&A)");
    add(cmd_remark, "修改备注(&L)");
    add(cmd_delete, "删除好友(&D)");
    QMenu* move = menu_->addMenu(QStringLiteral("移动联系人至(&M)"));
    // Kept as a member because run_command later turns an entry's number back into a group through
    // it. The first selected row supplies the current group.
    move_menu_.build(book_, rows.front()->friend_group_id, !shown_group_.has_value());
    for (const auto& e : move_menu_.entries()) move->addAction(shown(e.name))->setData(e.command);
    return menu_;
}

// Moving and deleting work on the ticked rows, remark and profile on the highlighted ones. Move
// numbers are resolved by the entries friend_menu last built.
void GroupManagerDialog::run_command(int command) {
    bool changed = false;
    if (auto group = move_menu_.group_for(command)) {
        changed = shell::move_friends(book_, ticked(), *group);
    } else if (command == cmd_delete) {
        changed = shell::delete_friends(book_, ticked());
    } else if (command == cmd_remark || command == cmd_profile) {
        auto rows = selected();
        // A remark needs exactly one row, so none or two bring the notice. A profile takes the
        // first of several and does nothing without a row.
        if (command == cmd_remark && rows.size() != 1) {
            shell::notice("请选一位好友！", true);
            return;
        }
        if (rows.empty()) return;
        changed = command == cmd_remark ? shell::edit_remark(book_, *rows.front(), modules_)
                                        : shell::view_profile(book_, *rows.front(), modules_);
    }
    if (changed) {
        changed_now();
        show_friends();
    }
}

void GroupManagerDialog::changed_now() {
    changed_ = true;
}

}  // namespace ui
