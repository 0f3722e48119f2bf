// The main window's tray icon and its menus: the tray, the friend tree's context menus and the
// commands they run.
#include "ui/main/main_window.h"

#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>

#include "ui/main/friend_tree.h"
#include "ui/main/group_dialogs.h"
#include "ui/main/group_manager_dialog.h"
#include "ui/ui_text.h"
#include "ui/update/about_box.h"

namespace ui {
namespace {

// Draws the icon in code: a disc in a 30 pixel box, leaving a one pixel margin in the 32 pixel
// picture.
QIcon tray_image() {
    QPixmap pm(32, 32);
    // A new pixmap's contents are undefined until filled; this also keeps the corners outside the
    // disc transparent.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x1f, 0x6f, 0xc5));
    p.setPen(Qt::NoPen);
    p.drawEllipse(1, 1, 30, 30);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPixelSize(18);
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, QStringLiteral("飞"));
    return QIcon(pm);
}

// The tray picture with a red mark: something waits to be read.
QIcon unread_tray_image() {
    QPixmap pm = tray_image().pixmap(32, 32);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0xe0, 0x20, 0x20));
    p.setPen(Qt::white);
    // The box runs from x 19 to 31 and y 1 to 13, the top right corner of the picture.
    p.drawEllipse(19, 1, 12, 12);
    return QIcon(pm);
}

// The command number travels in the action's data, where find_action() and the menu handlers read
// it back for run_command().
QAction* command_action(QMenu* menu, int command, const QString& text) {
    QAction* a = menu->addAction(text);
    a->setData(command);
    return a;
}

// Returns null when the menu lacks the command. The callers below use the result unchecked, so the
// show/hide, rename and delete entries have to stay in the menus that build_menus() gives them. An
// action without data, such as a separator, reads as 0.
QAction* find_action(QMenu* menu, int command) {
    for (QAction* a : menu->actions())
        if (a->data().toInt() == command) return a;
    return nullptr;
}

}  // namespace

// Menus 155 (friend), 164 (group), 157 (tray).
void MainWindow::build_menus() {
    friend_menu_ = new QMenu(this);
    friend_menu_->setObjectName(QStringLiteral("155"));
    QAction* send = command_action(friend_menu_, cmd_send_message, QStringLiteral("发送消息(&Q)"));
    friend_menu_->setDefaultAction(send);
    command_action(friend_menu_, cmd_send_files, QStringLiteral("发送文件(&F)"));
    command_action(friend_menu_, cmd_profile, QStringLiteral("查看资料(&A)"));
    command_action(friend_menu_, cmd_remark, QStringLiteral("修改备注(&L)"));
    command_action(friend_menu_, cmd_delete_friend, QStringLiteral("删除好友(&D)"));
    group_menu_ = new QMenu(this);
    group_menu_->setObjectName(QStringLiteral("164"));
    command_action(group_menu_, cmd_add_group, QStringLiteral("添加分组(&A)"));
    command_action(group_menu_, cmd_group_manager, QStringLiteral("组管理(&G)"));
    command_action(group_menu_, cmd_rename_group, QStringLiteral("重命名(&M)"));
    command_action(group_menu_, cmd_delete_group, QStringLiteral("删除该组(&D)"));
    tray_menu_ = new QMenu(this);
    tray_menu_->setObjectName(QStringLiteral("157"));
    // This text is only the starting one: tray_menu() replaces it, shortcut included, each time
    // the menu is about to show.
    command_action(tray_menu_, cmd_show_hide, QStringLiteral("显示/隐藏(&D)\tCtrl+Alt+D"));
    command_action(tray_menu_, cmd_manual, QStringLiteral("使用说明(&H)..."));
    command_action(tray_menu_, cmd_about, QStringLiteral("关于(&A)..."));
    tray_menu_->addSeparator();
    command_action(tray_menu_, cmd_quit, QStringLiteral("退出(&Q)"));
    // The tray icon and the menu button share this menu, so refreshing here covers both ways of
    // opening it.
    connect(tray_menu_, &QMenu::aboutToShow, this, [this] { tray_menu(); });
    menu_button_->setMenu(tray_menu_);
    // The button stands in for the tray icon when the desktop has no tray.
    menu_button_->setVisible(!tray_available());
    // Only the tray menu runs its commands from this signal. The friend and group menus are run
    // from the result of exec() in connect_tree(); connecting them here too would run each command
    // twice.
    connect(tray_menu_, &QMenu::triggered, this,
            [this](QAction* a) { run_command(a->data().toInt()); });
}

// The tray icon, with the tray menu.
void MainWindow::build_tray() {
    tray_ = new QSystemTrayIcon(tray_image(), this);
    tray_->setObjectName(QStringLiteral("149"));
    tray_->setToolTip(shown(shell::tray_tooltip(session_text("user_name"))));
    // build_menus() has to run before this, as it creates tray_menu_.
    tray_->setContextMenu(tray_menu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::DoubleClick) show_hide();
    });
    tray_->show();
}

// What the friend tree's mouse, keys and drops do.
void MainWindow::connect_tree() {
    connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QTreeWidgetItem* row = tree_->itemAt(at);
        // Commands act on the tree's current row, so the row under the pointer is made current
        // before the menu opens. A click on empty space leaves the selection as it was and gets
        // the group menu.
        if (row) tree_->setCurrentItem(row);
        QMenu* menu = context_menu(row);
        // Blocks until the menu closes, and gives null when it is dismissed without a choice.
        QAction* chosen = menu->exec(tree_->viewport()->mapToGlobal(at));
        // The move entries belong to this opening only.
        if (move_submenu_) {
            friend_menu_->removeAction(move_submenu_->menuAction());
            // Deleted later and not at once, because chosen may be one of this submenu's actions
            // and its data is read just below.
            move_submenu_->deleteLater();
            move_submenu_ = nullptr;
        }
        if (chosen) run_command(chosen->data().toInt());
    });
    // Double clicks on rows without a friend, such as groups, run no command here.
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* row) {
        if (FriendTree::friend_of(row)) run_command(cmd_send_message);
    });
    // The friend passed in is not used: run_command() takes the tree's current row.
    tree_->on_activate = [this](shell::Friend*) { run_command(cmd_send_message); };
    // The drop is handed on as a message, and a non-zero answer from its handler tells the tree
    // that the drop was accepted.
    tree_->on_drop = [this](shell::Friend* f, int32_t group) {
        return messages_->send(platform::msg_friend_dropped, platform::make_payload(f), group) != 0;
    };
}

// A supplied test in parts_ takes the place of asking the desktop.
bool MainWindow::tray_available() const {
    return parts_.tray_available ? parts_.tray_available()
                                 : QSystemTrayIcon::isSystemTrayAvailable();
}

// The place is remembered first, while the window is still showing where the user left it.
void MainWindow::hide_to_tray() {
    remember_place();
    // Without a tray a hidden window could not be found again.
    if (tray_available())
        hide();
    else
        showMinimized();
}

// A minimised window counts as hidden, so toggling it restores it instead of sending it to the
// tray.
void MainWindow::show_hide() {
    if (isVisible() && !isMinimized()) {
        hide_to_tray();
        return;
    }
    showNormal();
    raise();
    activateWindow();
    setFocus();
}

// Minimising turns into hiding when there is a tray. The hide waits for the next turn of the event
// loop, after the state change has been handled, and tests again in case the window was restored
// meanwhile. With this as the timer's context, nothing runs once the window is gone.
void MainWindow::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::WindowStateChange && isMinimized() && tray_available())
        QTimer::singleShot(0, this, [this] {
            if (isMinimized()) hide();
        });
}

// Brings the toggle entry in line with the current hotkey setting before the menu is seen.
QMenu* MainWindow::tray_menu() {
    find_action(tray_menu_, cmd_show_hide)
        ->setText(shown(shell::tray_toggle_text(settings_.hotkey)));
    return tray_menu_;
}

// Rebuilds icon and tooltip from unread_ alone, so callers change the set first and then call
// this. It needs the icon made by build_tray().
void MainWindow::show_unread() {
    tray_->setIcon(unread_.empty() ? tray_image() : unread_tray_image());
    QString tip = shown(shell::tray_tooltip(session_text("user_name")));
    if (!unread_.empty()) tip += QStringLiteral("（有未读消息）");
    tray_->setToolTip(tip);
}

// Returns one of two reused menus, adjusted to the row: the friend menu with a fresh list of
// groups to move to, or the group menu with its entries enabled to suit. The caller does not own
// the result.
QMenu* MainWindow::context_menu(QTreeWidgetItem* row) {
    if (shell::Friend* f = FriendTree::friend_of(row)) {
        // Clears a submenu left over from an earlier call, so that the friend menu never shows
        // two.
        if (move_submenu_) {
            friend_menu_->removeAction(move_submenu_->menuAction());
            delete move_submenu_;
        }
        move_submenu_ = new QMenu(QStringLiteral("移动联系人至(&M)"), friend_menu_);
        // move_menu_ outlives the submenu: after the menu closes, run_command() still asks it
        // which group a chosen number means.
        move_menu_.build(*book_, f->friend_group_id);
        for (const auto& e : move_menu_.entries())
            command_action(move_submenu_, e.command, shown(e.name));
        friend_menu_->addMenu(move_submenu_);
        return friend_menu_;
    }
    // Both entries are set on every call, because the menu keeps the state of the previous row.
    shell::GroupMenuState state = shell::group_menu_state(*book_, FriendTree::group_of(row));
    find_action(group_menu_, cmd_rename_group)->setEnabled(state.rename);
    find_action(group_menu_, cmd_delete_group)->setEnabled(state.remove);
    return group_menu_;
}

shell::Friend* MainWindow::selected_friend() const {
    return FriendTree::friend_of(tree_->currentItem());
}

// A group's row gives that group, and a friend's row gives the group it sits under. With no
// current row the result is null.
shell::FriendGroup* MainWindow::selected_group() const {
    QTreeWidgetItem* row = tree_->currentItem();
    if (auto* g = FriendTree::group_of(row)) return g;
    return row ? FriendTree::group_of(row->parent()) : nullptr;
}

// Carries out a command from any of the menus on the tree's current row, read once at the start.
// Numbers that belong to move entries are taken first; the rest go through the switch, where an
// unknown number does nothing.
void MainWindow::run_command(int command) {
    shell::Friend* f = selected_friend();
    // Held across the modal calls below; after each, the friend must still be in the list.
    const std::shared_ptr<shell::Friend> keep = book_->shared(f);
    // Tests membership by address. That is reliable because keep holds the record, so no other
    // friend can come to occupy the same address.
    auto listed = [this, f] { return f && book_->shared(f) != nullptr; };
    if (auto group = move_menu_.group_for(command)) {
        // The book is changed first, then the row is taken out and added again, which places it
        // under the new group. If the book refuses the move, the tree is left alone.
        if (f && book_->move_friend(*f, *group)) {
            tree_->remove_friend_row(f);
            if (QTreeWidgetItem* row = tree_->add_friend_row(f)) tree_->setCurrentItem(row);
            tree_->sort_group(*group);
        }
        return;
    }
    switch (command) {
        case cmd_send_message:
            if (f) {
                ChatWindowSeam* w = open_chat(*f);
                w->showNormal();
                w->raise();
                w->activateWindow();
            }
            break;
        case cmd_send_files:
            if (f) send_files(*f);
            break;
        case cmd_profile:
            // The order of the conditions matters: listed() has to come after the modal call,
            // since the friend may have been removed while it was open.
            if (f && shell::view_profile(*book_, *f, modules_) && listed()) friend_renamed(*f);
            break;
        case cmd_remark:
            if (f && shell::edit_remark(*book_, *f, modules_) && listed()) friend_renamed(*f);
            break;
        case cmd_delete_friend:
            // The friend may vanish while the question is showing, so the list is checked between
            // the answer and the deletion.
            if (f && shell::confirm_delete_friends() && listed() && book_->delete_friend(*f))
                rebuild();
            break;
        case cmd_add_group:
            if (shell::FriendGroup* g = AddGroupDialog::run(*book_, this)) {
                tree_->add_group_row(g);
                tree_->sort_groups();
            }
            break;
        case cmd_group_manager:
            open_group_manager();
            break;
        case cmd_rename_group:
            // Only a group's own row will do here and for deletion; a friend's row is not resolved
            // to its parent as selected_group() would do.
            if (shell::FriendGroup* g = FriendTree::group_of(tree_->currentItem())) {
                // The id is copied because g may no longer be valid after the modal call; row and
                // group are both looked up again by it.
                const int32_t id = g->id;
                if (shell::rename_group(*book_, *g, modules_))
                    if (QTreeWidgetItem* row = tree_->group_row(id); row && book_->group(id))
                        row->setText(0, shown(book_->group(id)->friend_group_name));
            }
            break;
        case cmd_delete_group:
            if (shell::FriendGroup* g = FriendTree::group_of(tree_->currentItem());
                g && shell::delete_group(*book_, *g))
                rebuild();
            break;
        case cmd_show_hide:
            show_hide();
            break;
        case cmd_manual:
            modules_.run(shell::module_user_manual, 0, 0);
            break;
        case cmd_about:
            AboutBox(this).exec();
            break;
        case cmd_quit:
            quit();
            break;
        default:
            break;
    }
}

// The selected group is only a preselection for the chooser, passed as an id, and is empty when
// nothing is selected.
void MainWindow::add_friends() {
    shell::FriendGroup* g = selected_group();
    std::optional<int32_t> pre;
    if (g) pre = g->id;
    if (shell::add_friends(*book_, modules_, shell::AddFrom::main_window,
                           ChooseGroupDialog::chooser(*book_, pre, this)))
        rebuild();
}

void MainWindow::open_group_manager() {
    shell::FriendGroup* g = selected_group();
    std::optional<int32_t> initial;
    if (g) initial = g->id;
    GroupManagerDialog d(*book_, modules_, initial, this);
    d.exec();
    // The dialog gives one flag for any change, not what changed, so everything below is refreshed
    // together.
    if (!d.changed()) return;
    rebuild();
    // A remark changed there: open conversations follow.
    for (const auto& f : book_->friends())
        if (ChatWindowSeam* w = chat_window(f.get())) w->rename(*f);
}

}  // namespace ui
