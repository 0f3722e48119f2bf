/*
 * Builds the session's main window around one FriendBook and connects the outside sources to it.
 * The constructor's order matters, since later steps use what earlier ones made: pages before the
 * layout, settings before placement and hot key, the panel before the group session, the tree rows
 * before the online query. Messages enter through handle, which offers them to the group session
 * first; presence answers are brought to the UI thread and end in set_state. ending_ is the latch
 * shared by the ways the session can finish, so that the first one wins and later ones do nothing.
 */
#include "ui/main/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProxyStyle>
#include <QScreen>
#include <QSessionManager>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/qt/qt_prompts.h"
#include "platform/text.h"
#include "shell/poller.h"
#include "shell/services.h"
#include "transfer/lists.h"
#include "ui/groups/group_list_panel.h"
#include "ui/main/desktop_notifier.h"
#include "ui/main/friend_tree.h"
#include "ui/main/global_hotkey.h"
#include "ui/ui_text.h"
#include "wsclient/config_store.h"

namespace ui {
namespace {

// The buttons' tooltips come after 200 ms.
class QuickTips : public QProxyStyle {
  public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* ret) const override {
        // Other hints go to the base style, so the buttons look like the rest of the application.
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

std::string MainWindow::session_text(const char* key) {
    auto* c = wsclient::current_config();
    return c ? c->get(key, "") : std::string();
}

// modules_ is bound through parts_, not through the parameter, which has been moved from by then.
// This relies on parts_ being declared before modules_.
MainWindow::MainWindow(Parts parts) : parts_(std::move(parts)), modules_(*parts_.modules) {
    setObjectName(QStringLiteral("147"));
    setMinimumSize(shell::min_window_width, shell::min_window_height);
    // Read early because it is the key under which the settings are read here and stored in quit.
    user_code_ = session_text("user_code");
    book_ = std::make_unique<shell::FriendBook>(shell::OwnIdentity::from_session());
    // The callback captures this, so the destructor takes it off again before the window's parts
    // go.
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

    // Needs both targets to exist: the window's own messages_ and the panel's, made in
    // build_pages.
    group_ = std::make_unique<shell::GroupSession>(messages_.get(), &panel_->messages(),
                                                   parts_.group_starters);
    book_->load_groups();
    book_->load_friends();
    // The rows come before the query, because the answers update existing rows through set_state.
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
    // A page that brings its own object name keeps it.
    if (apps->objectName().isEmpty()) apps->setObjectName(QStringLiteral("237"));
    GroupListPanel::Parts panel_parts;
    panel_parts.modules = &modules_;
    // group_ is still null here and is read only when the panel calls this. The session cannot be
    // made earlier because it takes the panel's message target.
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
    // Takes in tabs_, so build_pages must have run.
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

// What comes from outside the window: presence answers and the desktop session's end.
void MainWindow::follow_desktop() {
    // The handler is kept outside the window and may be called from another thread. The guarded
    // pointer turns null when the window is destroyed, which the posted call checks before using
    // it.
    QPointer<MainWindow> self(this);
    transfer::set_presence_handler([self](const qz_presence_entry& e) {
        // The field may be filled to its last byte without a terminator, so the length is capped
        // at the array's size. Copying here also frees the posted call from the caller's entry.
        std::string division(e.division, strnlen(e.division, sizeof e.division));
        // Runs at once when already on the application's thread and is queued otherwise, so the
        // book and the tree are touched on that thread only.
        QMetaObject::invokeMethod(
            qApp,
            [self, e, division] {
                if (self) self->set_state(e.server_id, division, e.user_id, e.state);
            },
            Qt::AutoConnection);
    });

    // The desktop session ends: only when every module agrees, and then as Quit.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& m) {
        // The modules are asked before anything is stopped. One refusal asks the session manager
        // to call off the logout and leaves the window running.
        if (!modules_.all_can_quit()) {
            m.cancel();
            return;
        }
        quit();
    });
}

// Takes the window apart from the outside in: first the sources that call into it, then the chat
// windows, then the group session they may still report to.
MainWindow::~MainWindow() {
    transfer::set_presence_handler({});
    // From here closeEvent, quit and end_session return early, should anything still reach them.
    ending_ = true;
    // Otherwise a removal while the book is being destroyed could call friend_removed on a window
    // already half gone.
    book_->on_friend_removed = nullptr;
    // The chat windows first: their workers report here until they have stopped, and a
    // message they left queued must still find the group session.
    for (auto& [key, w] : chats_) w->stop_work();
    chats_.clear();
    // Done by hand after chats_ is empty. The session holds pointers to messages_ and to the
    // panel's target, and both still exist here. handle answers 0 once group_ is null.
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
    // One style serves all the buttons and is made on the first call. setStyle does not take
    // ownership, so the window is made its parent to delete it.
    if (!tips_) {
        tips_ = new QuickTips;
        tips_->setParent(this);
    }
    b->setStyle(tips_);
    return b;
}

// The size comes from parts_ if given, else from the primary screen, else 1024 x 768 is assumed.
// The clamped place is written back to settings_, so a later store keeps the corrected values.
void MainWindow::place_window() {
    QSize screen = parts_.screen_size                 ? parts_.screen_size()
                   : QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->size()
                                                      : QSize(1024, 768);
    settings_.place = shell::clamp_place(settings_.place, screen.width(), screen.height());
    move(settings_.place.left, settings_.place.top);
    resize(settings_.place.width, settings_.place.height);
}

void MainWindow::remember_place() {
    // A hidden or minimized window keeps its last visible place. The test also protects
    // place_window: its move must not record the old size over the stored one before resize has
    // read it. x and y include the frame while width and height do not, which matches what move
    // and resize take.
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

void MainWindow::closeEvent(QCloseEvent* e) {
    // The event is never accepted: hiding or quitting is decided below, and the window does not
    // close by itself.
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

// Also true when the session is already ending, without running the steps again.
bool MainWindow::quit() {
    if (ending_) return true;
    // Before the steps, since one of them stores the settings with this place.
    remember_place();
    bool ended =
        shell::quit(modules_, {parts_.stop_polling, [this] { settings_.store(user_code_); },
                               [this] { tray_->hide(); },
                               [this] {
                                   // Set in this last step and not at the start: if shell::quit
                                   // gives up earlier, the window stays usable and quit can be
                                   // tried again.
                                   ending_ = true;
                                   if (parts_.end_application) parts_.end_application();
                               }});
    return ended;
}

void MainWindow::end_session(const std::string& text) {
    if (ending_) return;
    // Set up front, unlike in quit, because this ending is not up for refusal. A forced logout
    // arriving while the first text is still being handled is then ignored.
    ending_ = true;
    shell::end_session(modules_,
                       {[this] { group_->stop_listener(); }, parts_.stop_polling,
                        [this] {
                            tray_->hide();
                            if (parts_.end_application) parts_.end_application();
                        }},
                       text);
}

void MainWindow::rebuild() {
    tree_->build(*book_);
    query_online();
}

void MainWindow::query_online() {
    // A named string, so that the pointer from c_str stays valid during the call. An identity
    // without a division sends empty text.
    const std::string division = book_->me().division.value_or("");
    shell::service<qz_presence_query_fn>(QZ_SLOT_PRESENCE_QUERY)(nullptr, division.c_str(),
                                                                 book_->me().user_id);
}

// A friend is matched by server, user and division together, as a user id alone need not be
// unique. Unknown identities are ignored, and an unchanged state leaves the row untouched.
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

void MainWindow::run_file_manager(int mode) {
    if (mode == 0) {
        modules_.run(shell::module_file_manager, 0, 0);
        return;
    }
    // The module gets a bare address and the request is freed when this function returns, so the
    // pointer is good only during run.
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
    // Read again only after run has returned, so that a changed hot key letter takes effect at
    // once.
    settings_.reread_options(user_code_);
    hotkey_->set(settings_.hotkey_letter());
    // Kept at once, not only at a clean quit.
    if (auto* c = wsclient::current_config()) c->save_local();
}

intptr_t MainWindow::handle(int msg, std::unique_ptr<platform::Payload> payload, intptr_t lparam) {
    // group_ is null while the constructor is still building and after the destructor has reset
    // it; messages are then dropped. The session gets the payload by reference and may take it, so
    // the switch below sees only what it declined.
    if (!group_ || group_->handle(msg, payload, lparam)) return 0;
    switch (msg) {
        case platform::msg_chat_message:
            route_message(std::move(payload));
            break;
        case platform::msg_files_changed: {
            auto* mode = dynamic_cast<platform::PayloadOf<int>*>(payload.get());
            // A missing payload, one of another type or mode 0 opens nothing here, although
            // run_file_manager(0) itself would open the plain manager.
            if (mode && mode->value != 0) run_file_manager(mode->value);
            break;
        }
        case platform::msg_open_file_manager:
            run_file_manager(0);
            break;
        case platform::msg_logged_in_elsewhere: {
            // Without a usable payload the text is built from an empty place.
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
            // lparam is the id of the target group. With 5, the friend is moved to group 5 in the
            // book, its row is made anew, group 5 is sorted and the sender gets 1; every other
            // path answers 0.
            int32_t group = static_cast<int32_t>(lparam);
            // A refused statement leaves the row where it was.
            if (!book_->move_friend(*f->value, group)) return 0;
            // The book is changed first, so the new row is built from the friend's new group.
            tree_->remove_friend_row(f->value);
            tree_->add_friend_row(f->value);
            tree_->sort_group(group);
            return 1;
        }
        case shell::msg_quit:
            // The polling ended on an error it has shown: the session is over.
            if (!ending_) {
                // No module is asked and stop_polling is not called, as the polling has already
                // ended. The latch keeps a second message from ending the application twice.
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
