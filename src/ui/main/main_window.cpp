#include "ui/main/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProxyStyle>
#include <QRegularExpression>
#include <QScreen>
#include <QSessionManager>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/prompts.h"
#include "platform/qt/qt_prompts.h"
#include "platform/text.h"
#include "shell/chat/chat_content.h"
#include "shell/chat/chat_rules.h"
#include "shell/poller.h"
#include "shell/services.h"
#include "transfer/lists.h"
#include "ui/groups/group_list_panel.h"
#include "ui/main/desktop_notifier.h"
#include "ui/main/friend_tree.h"
#include "ui/main/global_hotkey.h"
#include "ui/main/group_dialogs.h"
#include "ui/main/group_manager_dialog.h"
#include "ui/retired.h"
#include "ui/ui_text.h"
#include "ui/update/about_box.h"
#include "wsclient/config_store.h"
#include "wsclient/messages.h"

namespace ui {
namespace {

std::string session_text(const char* key) {
    auto* c = wsclient::current_config();
    return c ? c->get(key, "") : std::string();
}

QIcon tray_image() {
    QPixmap pm(32, 32);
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
    p.drawEllipse(19, 1, 12, 12);
    return QIcon(pm);
}

// What a notification says of what arrived: the first line of a text, or the file's name.
QString arrival_text(const std::string& content) {
    const shell::ChatContent c = shell::decode_chat_content(content);
    if (c.kind == shell::kind_file_offer && c.offer)
        return QStringLiteral("发来文件：") + shown(c.offer->file_name);
    QString text = shown(c.text).section(QRegularExpression(QStringLiteral("[\\r\\n]")), 0, 0);
    if (text.size() > 80) text = text.left(80) + QStringLiteral("…");
    return text.isEmpty() ? QStringLiteral("发来一条消息") : text;
}

QAction* command_action(QMenu* menu, int command, const QString& text) {
    QAction* a = menu->addAction(text);
    a->setData(command);
    return a;
}

QAction* find_action(QMenu* menu, int command) {
    for (QAction* a : menu->actions())
        if (a->data().toInt() == command) return a;
    return nullptr;
}

// The buttons' tooltips come after 200 ms.
class QuickTips : public QProxyStyle {
  public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* ret) const override {
        if (hint == SH_ToolTip_WakeUpDelay) return 200;
        return QProxyStyle::styleHint(hint, option, widget, ret);
    }
};

// The applications page until the module host brings its own.
QWidget* pending_applications_page(QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    auto* note = new QLabel(QStringLiteral("应用列表将在功能模块可用后显示。"), page);
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignCenter);
    layout->addWidget(note);
    return page;
}

}  // namespace

MainWindow::MainWindow(Parts parts) : parts_(std::move(parts)), modules_(*parts_.modules) {
    setObjectName(QStringLiteral("147"));
    setMinimumSize(shell::min_window_width, shell::min_window_height);
    user_code_ = session_text("user_code");
    book_ = std::make_unique<shell::FriendBook>(shell::OwnIdentity::from_session());
    book_->on_friend_removed = [this](shell::Friend& f) { friend_removed(f); };
    messages_ = std::make_unique<platform::qt::WindowMessages>(
        [this](int msg, std::unique_ptr<platform::Payload> p, intptr_t l) {
            return handle(msg, std::move(p), l);
        },
        this);

    build_pages();
    setWindowTitle(shown(session_text("user_name") + " - " + session_text("user_enname")));
    build_buttons();
    settings_ = shell::MainSettings::read(user_code_);
    place_window();
    hotkey_ = new GlobalHotKey([this] { show_hide(); }, this);
    hotkey_->set(settings_.hotkey_letter());
    build_menus();
    build_tray();
    notifier_ =
        new DesktopNotifier(parts_.notification_bus.value_or(QDBusConnection::sessionBus()), this);
    connect_tree();
    follow_desktop();

    group_ = std::make_unique<shell::GroupSession>(messages_.get(), &panel_->messages(),
                                                   parts_.group_starters);
    book_->load_groups();
    book_->load_friends();
    tree_->build(*book_);
    query_online();
    // Boxes of the session (a file offer that did not reach its friend) come over it.
    platform::qt::set_main_window(this);
}

// The friend, application and group pages.
void MainWindow::build_pages() {
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QString::number(tab_pages));
    auto* friends = new FriendPage(tabs_);
    tree_ = friends->tree();
    QWidget* apps = parts_.applications_page ? parts_.applications_page(tabs_)
                                             : pending_applications_page(tabs_);
    if (apps->objectName().isEmpty()) apps->setObjectName(QStringLiteral("237"));
    GroupListPanel::Parts panel_parts;
    panel_parts.modules = &modules_;
    panel_parts.load_groups = [this] { group_->load_groups(); };
    panel_parts.notice_window = parts_.notice_window;
    panel_parts.chat_windows = parts_.group_chat_windows;
    panel_ = new GroupListPanel(std::move(panel_parts), tabs_);
    tabs_->addTab(friends, QStringLiteral("好友"));
    tabs_->addTab(apps, QStringLiteral("应用"));
    tabs_->addTab(panel_, QStringLiteral("群组"));
    tabs_->setCurrentIndex(0);
}

// The four buttons under the pages.
void MainWindow::build_buttons() {
    QStyle* st = style();
    buttons_[0] = button(button_add_friends, QStringLiteral("添加好友"),
                         st->standardIcon(QStyle::SP_FileDialogNewFolder));
    buttons_[1] =
        button(button_files, QStringLiteral("文件管理"), st->standardIcon(QStyle::SP_DirOpenIcon));
    buttons_[2] = button(button_options, QStringLiteral("选项"),
                         st->standardIcon(QStyle::SP_FileDialogDetailedView));
    buttons_[3] =
        button(button_quit, QStringLiteral("退出"), st->standardIcon(QStyle::SP_DialogCloseButton));
    connect(buttons_[0], &QToolButton::clicked, this, [this] { add_friends(); });
    connect(buttons_[1], &QToolButton::clicked, this, [this] { run_file_manager(0); });
    connect(buttons_[2], &QToolButton::clicked, this, [this] { options(); });
    connect(buttons_[3], &QToolButton::clicked, this, [this] { quit(); });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(tabs_, 1);
    auto* row = new QHBoxLayout;
    row->addWidget(buttons_[0]);
    row->addWidget(buttons_[1]);
    row->addWidget(buttons_[2]);
    row->addStretch(1);
    // Without a tray its menu (the manual, About, Quit) is reached from here.
    menu_button_ = new QToolButton(this);
    menu_button_->setObjectName(QStringLiteral("tray_menu_button"));
    menu_button_->setText(QStringLiteral("菜单"));
    menu_button_->setToolTip(QStringLiteral("菜单"));
    menu_button_->setAccessibleName(QStringLiteral("菜单"));
    menu_button_->setPopupMode(QToolButton::InstantPopup);
    menu_button_->setAutoRaise(true);
    row->addWidget(menu_button_);
    row->addWidget(buttons_[3]);
    layout->addLayout(row);
}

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
    command_action(tray_menu_, cmd_show_hide, QStringLiteral("显示/隐藏(&D)\tCtrl+Alt+D"));
    command_action(tray_menu_, cmd_manual, QStringLiteral("使用说明(&H)..."));
    command_action(tray_menu_, cmd_about, QStringLiteral("关于(&A)..."));
    tray_menu_->addSeparator();
    command_action(tray_menu_, cmd_quit, QStringLiteral("退出(&Q)"));
    connect(tray_menu_, &QMenu::aboutToShow, this, [this] { tray_menu(); });
    menu_button_->setMenu(tray_menu_);
    menu_button_->setVisible(!tray_available());
    connect(tray_menu_, &QMenu::triggered, this,
            [this](QAction* a) { run_command(a->data().toInt()); });
}

// The tray icon, with the tray menu.
void MainWindow::build_tray() {
    tray_ = new QSystemTrayIcon(tray_image(), this);
    tray_->setObjectName(QStringLiteral("149"));
    tray_->setToolTip(shown(shell::tray_tooltip(session_text("user_name"))));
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
        if (row) tree_->setCurrentItem(row);
        QMenu* menu = context_menu(row);
        QAction* chosen = menu->exec(tree_->viewport()->mapToGlobal(at));
        // The move entries belong to this opening only.
        if (move_submenu_) {
            friend_menu_->removeAction(move_submenu_->menuAction());
            move_submenu_->deleteLater();
            move_submenu_ = nullptr;
        }
        if (chosen) run_command(chosen->data().toInt());
    });
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* row) {
        if (FriendTree::friend_of(row)) run_command(cmd_send_message);
    });
    tree_->on_activate = [this](shell::Friend*) { run_command(cmd_send_message); };
    tree_->on_drop = [this](shell::Friend* f, int32_t group) {
        return messages_->send(platform::msg_friend_dropped, platform::make_payload(f), group) != 0;
    };
}

// What comes from outside the window: presence answers and the desktop session's end.
void MainWindow::follow_desktop() {
    QPointer<MainWindow> self(this);
    transfer::set_presence_handler([self](const qz_presence_entry& e) {
        std::string division(e.division, strnlen(e.division, sizeof e.division));
        QMetaObject::invokeMethod(
            qApp,
            [self, e, division] {
                if (self) self->set_state(e.server_id, division, e.user_id, e.state);
            },
            Qt::AutoConnection);
    });

    // The desktop session ends: only when every module agrees, and then as Quit.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& m) {
        if (!modules_.all_can_quit()) {
            m.cancel();
            return;
        }
        quit();
    });
}

MainWindow::~MainWindow() {
    transfer::set_presence_handler({});
    ending_ = true;
    book_->on_friend_removed = nullptr;
    // The chat windows first: their workers report here until they have stopped, and a
    // message they left queued must still find the group session.
    for (auto& [key, w] : chats_) w->stop_work();
    chats_.clear();
    group_.reset();
}

QToolButton* MainWindow::button(int id, const QString& tip, QIcon icon) {
    auto* b = new QToolButton(this);
    b->setObjectName(QString::number(id));
    b->setIcon(icon);
    b->setIconSize(QSize(20, 20));
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    b->setAutoRaise(true);
    if (!tips_) {
        tips_ = new QuickTips;
        tips_->setParent(this);
    }
    b->setStyle(tips_);
    return b;
}

void MainWindow::place_window() {
    QSize screen = parts_.screen_size                 ? parts_.screen_size()
                   : QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->size()
                                                      : QSize(1024, 768);
    settings_.place = shell::clamp_place(settings_.place, screen.width(), screen.height());
    move(settings_.place.left, settings_.place.top);
    resize(settings_.place.width, settings_.place.height);
}

void MainWindow::remember_place() {
    if (isVisible() && !isMinimized()) settings_.place = {x(), y(), width(), height()};
}

void MainWindow::moveEvent(QMoveEvent* e) {
    QWidget::moveEvent(e);
    remember_place();
}

void MainWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    remember_place();
}

bool MainWindow::tray_available() const {
    return parts_.tray_available ? parts_.tray_available()
                                 : QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::hide_to_tray() {
    remember_place();
    // Without a tray a hidden window could not be found again.
    if (tray_available())
        hide();
    else
        showMinimized();
}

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

void MainWindow::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::WindowStateChange && isMinimized() && tray_available())
        QTimer::singleShot(0, this, [this] {
            if (isMinimized()) hide();
        });
}

void MainWindow::closeEvent(QCloseEvent* e) {
    e->ignore();
    if (ending_) return;
    switch (shell::close_box(settings_, user_code_, modules_)) {
        case shell::CloseAction::hide:
            hide_to_tray();
            break;
        case shell::CloseAction::quit:
            quit();
            break;
        case shell::CloseAction::nothing:
            break;
    }
}

bool MainWindow::quit() {
    if (ending_) return true;
    remember_place();
    bool ended =
        shell::quit(modules_, {parts_.stop_polling, [this] { settings_.store(user_code_); },
                               [this] { tray_->hide(); },
                               [this] {
                                   ending_ = true;
                                   if (parts_.end_application) parts_.end_application();
                               }});
    return ended;
}

void MainWindow::end_session(const std::string& text) {
    if (ending_) return;
    ending_ = true;
    shell::end_session(modules_,
                       {[this] { group_->stop_listener(); }, parts_.stop_polling,
                        [this] {
                            tray_->hide();
                            if (parts_.end_application) parts_.end_application();
                        }},
                       text);
}

QMenu* MainWindow::tray_menu() {
    find_action(tray_menu_, cmd_show_hide)
        ->setText(shown(shell::tray_toggle_text(settings_.hotkey)));
    return tray_menu_;
}

QMenu* MainWindow::context_menu(QTreeWidgetItem* row) {
    if (shell::Friend* f = FriendTree::friend_of(row)) {
        if (move_submenu_) {
            friend_menu_->removeAction(move_submenu_->menuAction());
            delete move_submenu_;
        }
        move_submenu_ = new QMenu(QStringLiteral("移动联系人至(&M)"), friend_menu_);
        move_menu_.build(*book_, f->friend_group_id);
        for (const auto& e : move_menu_.entries())
            command_action(move_submenu_, e.command, shown(e.name));
        friend_menu_->addMenu(move_submenu_);
        return friend_menu_;
    }
    shell::GroupMenuState state = shell::group_menu_state(*book_, FriendTree::group_of(row));
    find_action(group_menu_, cmd_rename_group)->setEnabled(state.rename);
    find_action(group_menu_, cmd_delete_group)->setEnabled(state.remove);
    return group_menu_;
}

shell::Friend* MainWindow::selected_friend() const {
    return FriendTree::friend_of(tree_->currentItem());
}

shell::FriendGroup* MainWindow::selected_group() const {
    QTreeWidgetItem* row = tree_->currentItem();
    if (auto* g = FriendTree::group_of(row)) return g;
    return row ? FriendTree::group_of(row->parent()) : nullptr;
}

void MainWindow::run_command(int command) {
    shell::Friend* f = selected_friend();
    // Held across the modal calls below; after each, the friend must still be in the list.
    const std::shared_ptr<shell::Friend> keep = book_->shared(f);
    auto listed = [this, f] { return f && book_->shared(f) != nullptr; };
    if (auto group = move_menu_.group_for(command)) {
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
            if (f && shell::view_profile(*book_, *f, modules_) && listed()) friend_renamed(*f);
            break;
        case cmd_remark:
            if (f && shell::edit_remark(*book_, *f, modules_) && listed()) friend_renamed(*f);
            break;
        case cmd_delete_friend:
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
            if (shell::FriendGroup* g = FriendTree::group_of(tree_->currentItem())) {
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

void MainWindow::friend_removed(shell::Friend& f) {
    tree_->remove_friend_row(&f);
    if (unread_.erase(key_of(f))) show_unread();
    auto it = chats_.find(key_of(f));
    if (it == chats_.end()) return;
    std::unique_ptr<ChatWindowSeam> w = std::move(it->second);
    chats_.erase(it);
    w->removeEventFilter(this);
    w->stop_work();
    ChatWindowSeam* raw = w.get();
    retire(std::move(w), [raw] { return raw->work_finished(); });
}

void MainWindow::arrived_unseen(const shell::Friend& f, const std::string& content) {
    const FriendKey key = key_of(f);
    unread_.insert(key);
    show_unread();
    if (!settings_.notify) return;
    notifier_->notify(shown(f.shown_name()), arrival_text(content), [this, key] {
        auto it = chats_.find(key);
        if (it == chats_.end()) return;
        ChatWindowSeam* w = it->second.get();
        w->showNormal();
        w->raise();
        w->activateWindow();
    });
}

void MainWindow::show_unread() {
    tray_->setIcon(unread_.empty() ? tray_image() : unread_tray_image());
    QString tip = shown(shell::tray_tooltip(session_text("user_name")));
    if (!unread_.empty()) tip += QStringLiteral("（有未读消息）");
    tray_->setToolTip(tip);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::WindowActivate && !unread_.empty() &&
        !static_cast<QWidget*>(watched)->isMinimized()) {
        for (const auto& [key, w] : chats_)
            if (w.get() == watched && unread_.erase(key)) show_unread();
    }
    return QWidget::eventFilter(watched, e);
}

void MainWindow::friend_renamed(shell::Friend& f) {
    tree_->update_friend_row(&f);
    if (ChatWindowSeam* w = chat_window(&f)) w->rename(f);
}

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
    if (!d.changed()) return;
    rebuild();
    // A remark changed there: open conversations follow.
    for (const auto& f : book_->friends())
        if (ChatWindowSeam* w = chat_window(f.get())) w->rename(*f);
}

void MainWindow::rebuild() {
    tree_->build(*book_);
    query_online();
}

void MainWindow::query_online() {
    const std::string division = book_->me().division.value_or("");
    shell::service<qz_presence_query_fn>(QZ_SLOT_PRESENCE_QUERY)(nullptr, division.c_str(),
                                                                 book_->me().user_id);
}

void MainWindow::set_state(int32_t server_id, const std::string& division, int32_t user_id,
                           int32_t state) {
    for (const auto& f : book_->friends()) {
        if (f->friend_server_id != server_id || f->friend_user_id != user_id ||
            f->friend_div_id != division)
            continue;
        if (f->online_state != state) {
            f->online_state = state;
            tree_->update_friend_row(f.get());
            tree_->place_friend_row(f.get());
        }
        return;
    }
}

MainWindow::FriendKey MainWindow::key_of(const shell::Friend& f) {
    return {f.friend_server_id, f.friend_div_id, f.friend_user_id};
}

ChatWindowSeam* MainWindow::chat_window(const shell::Friend* f) const {
    return f ? chat_window(key_of(*f)) : nullptr;
}

ChatWindowSeam* MainWindow::chat_window(const FriendKey& key) const {
    auto it = chats_.find(key);
    return it == chats_.end() ? nullptr : it->second.get();
}

ChatWindowSeam* MainWindow::open_chat(shell::Friend& f) {
    if (ChatWindowSeam* w = chat_window(&f)) return w;
    std::shared_ptr<shell::Friend> record = book_->shared(&f);
    if (!record) record = std::make_shared<shell::Friend>(f);  // not in the list: a copy
    std::unique_ptr<ChatWindowSeam> w = parts_.chat_windows
                                            ? parts_.chat_windows(std::move(record))
                                            : std::make_unique<PendingChatWindow>(f);
    ChatWindowSeam* raw = w.get();
    raw->installEventFilter(this);  // its activation clears its unread mark
    chats_[key_of(f)] = std::move(w);
    return raw;
}

void MainWindow::route_message(std::unique_ptr<platform::Payload> payload) {
    auto* m = dynamic_cast<platform::PayloadOf<wsclient::ChatMessage>*>(payload.get());
    if (!m) return;
    const wsclient::ChatMessage& msg = m->value;
    shell::Friend* f = book_->find(msg.from_server_id, msg.from_division, msg.from_user_id);
    if (!f) {
        f = book_->add_stranger(msg.from_server_id, msg.from_division, msg.from_user_id,
                                msg.from_user_name);
        tree_->add_friend_row(f);
        tree_->sort_group(f->friend_group_id);
        query_online();
    }
    ChatWindowSeam* w = chat_window(f);
    if (!w) w = open_chat(*f);
    // A minimised window is not seen, even where the desktop calls it active.
    if (!w->isActiveWindow() || w->isMinimized()) {
        // Shown first: an attention request needs the window the desktop knows.
        if (w->isHidden()) w->showMinimized();
        QApplication::alert(w);
        arrived_unseen(*f, msg.content);
    }
    w->messages().post(platform::msg_chat_message, platform::make_payload(IncomingChat{
                                                       msg.from_user_name, msg.content, msg.time}));
}

void MainWindow::send_files(shell::Friend& f) {
    QPointer<MainWindow> alive(this);
    const std::shared_ptr<shell::Friend> keep = book_->shared(&f);
    QStringList files =
        QFileDialog::getOpenFileNames(this, QString(), QString(), QStringLiteral("所有文件(*.*)"));
    // The chooser's loop may have ended the window or the friend.
    if (!alive || !book_->shared(&f) || files.isEmpty()) return;
    std::vector<std::string> paths;
    for (const QString& p : files) {
        if (shell::sendable_path(p.toStdString()))
            paths.push_back(p.toStdString());
        else
            platform::prompts().message_box(
                {shell::too_large_text(), platform::gbk("错误"), platform::Icon::error});
    }
    // The conversation opens only for something to send.
    if (paths.empty() || !alive || !book_->shared(&f)) return;
    ChatWindowSeam* w = open_chat(f);
    w->showNormal();
    if (w->send_files(paths)) run_file_manager(3);
}

void MainWindow::run_file_manager(int mode) {
    if (mode == 0) {
        modules_.run(shell::module_file_manager, 0, 0);
        return;
    }
    auto request = std::make_unique<qz_file_manager_request>();
    std::memset(request.get(), 0, sizeof *request);
    request->file_id = -1;
    request->user_id = -1;
    request->server_id = -1;
    request->mode = mode;
    modules_.run(shell::module_file_manager, reinterpret_cast<intptr_t>(request.get()), 0);
}

void MainWindow::options() {
    modules_.run(shell::module_options, 0, 0);
    settings_.reread_options(user_code_);
    hotkey_->set(settings_.hotkey_letter());
    // Kept at once, not only at a clean quit.
    if (auto* c = wsclient::current_config()) c->save_local();
}

intptr_t MainWindow::handle(int msg, std::unique_ptr<platform::Payload> payload, intptr_t lparam) {
    if (!group_ || group_->handle(msg, payload, lparam)) return 0;
    switch (msg) {
        case platform::msg_chat_message:
            route_message(std::move(payload));
            break;
        case platform::msg_files_changed: {
            auto* mode = dynamic_cast<platform::PayloadOf<int>*>(payload.get());
            if (mode && mode->value != 0) run_file_manager(mode->value);
            break;
        }
        case platform::msg_open_file_manager:
            run_file_manager(0);
            break;
        case platform::msg_logged_in_elsewhere: {
            auto* where = dynamic_cast<platform::PayloadOf<std::string>*>(payload.get());
            end_session(shell::logged_in_elsewhere_text(where ? where->value : std::string()));
            break;
        }
        case platform::msg_forced_logout:
            end_session(platform::gbk("您的此次登陆被强制注销，如有疑问请联系管理员！"));
            break;
        case platform::msg_friend_dropped: {
            auto* f = dynamic_cast<platform::PayloadOf<shell::Friend*>*>(payload.get());
            if (!f || !f->value) return 0;
            int32_t group = static_cast<int32_t>(lparam);
            // A refused statement leaves the row where it was.
            if (!book_->move_friend(*f->value, group)) return 0;
            tree_->remove_friend_row(f->value);
            tree_->add_friend_row(f->value);
            tree_->sort_group(group);
            return 1;
        }
        case shell::msg_quit:
            // The polling ended on an error it has shown: the session is over.
            if (!ending_) {
                ending_ = true;
                modules_.stop_all();
                tray_->hide();
                if (parts_.end_application) parts_.end_application();
            }
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace ui
