// The main window (147): friends, applications and groups in three tabs, four buttons, the
// tray icon and the global hot key. It holds the friend and group lists for the session,
// receives the polling and group threads' messages, routes chat messages and ends the
// application.
#pragma once

#include <QDBusConnection>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "platform/qt/window_messages.h"
#include "shell/groups/group_session.h"
#include "shell/main/friend_flows.h"
#include "shell/main/main_settings.h"
#include "ui/chat/chat_seam.h"
#include "ui/groups/group_list_panel.h"

class QMenu;
class QStyle;
class QSystemTrayIcon;
class QTabWidget;
class QToolButton;
class QTreeWidgetItem;

namespace ui {

class DesktopNotifier;
class FriendTree;
class GlobalHotKey;

class MainWindow : public QWidget {
  public:
    enum Control {
        tab_pages = 1046,
        button_add_friends = 1014,
        button_files = 1019,
        button_options = 1041,
        button_quit = 1011,
    };
    enum Command {
        cmd_send_message = 32772,
        cmd_send_files = 32773,
        cmd_profile = 32789,
        cmd_remark = 32785,
        cmd_delete_friend = 32780,
        cmd_add_group = 32778,
        cmd_group_manager = 32786,
        cmd_rename_group = 32784,
        cmd_delete_group = 32779,
        cmd_show_hide = 32774,
        cmd_manual = 32783,
        cmd_about = 57664,
        cmd_quit = 32777,
    };

    struct Parts {
        shell::ModuleCalls* modules = nullptr;  // required, outlives the window
        std::function<void()> stop_polling;
        // Ends the message loop (the application's exit follows).
        std::function<void()> end_application;
        // Default: whether the desktop has a tray.
        std::function<bool()> tray_available;
        // Default: PendingChatWindow.
        ChatWindowFactory chat_windows;
        // The applications page (237); default: an empty page that says it comes later.
        std::function<QWidget*(QWidget* parent)> applications_page;
        shell::GroupSession::Starters group_starters;
        // The notice popup for the group list's notices; may answer null.
        std::function<platform::MessageTarget*()> notice_window;
        // Default: GroupChatWindow.
        GroupChatFactory group_chat_windows;
        // The screen the placement is clamped to; default: the primary screen's size.
        std::function<QSize()> screen_size;
        // Where desktop notifications go; default: the session bus.
        std::optional<QDBusConnection> notification_bus;
    };

    explicit MainWindow(Parts parts);
    ~MainWindow() override;

    platform::MessageTarget& messages() { return *messages_; }
    shell::FriendBook& book() { return *book_; }
    FriendTree* tree() const { return tree_; }
    QTabWidget* tabs() const { return tabs_; }
    QSystemTrayIcon* tray() const { return tray_; }
    // Something arrived in a conversation whose window has not been opened since.
    bool has_unread() const { return !unread_.empty(); }
    // The tray menu's button, shown only where the desktop has no tray.
    QToolButton* menu_button() const { return menu_button_; }
    GlobalHotKey* hotkey() const { return hotkey_; }
    const shell::MainSettings& settings() const { return settings_; }
    shell::GroupSession& group_session() { return *group_; }
    GroupListPanel* group_panel() const { return panel_; }

    // The context menu for a row of the tree (null: off any row), as a right click builds it.
    QMenu* context_menu(QTreeWidgetItem* row);
    // The tray menu (157) as it opens.
    QMenu* tray_menu();
    // Runs a command of the buttons and menus on the selected row.
    void run_command(int command);

    // Every row again from the lists, then the online states.
    void rebuild();
    void query_online();
    // A friend's state from the polling thread or the online query (UI thread).
    void set_state(int32_t server_id, const std::string& division, int32_t user_id, int32_t state);
    // The friend's chat window, made (hidden) when there is none.
    ChatWindowSeam* open_chat(shell::Friend& f);
    ChatWindowSeam* chat_window(const shell::Friend* f) const;
    // Chat windows are kept by the friend's identity, never by the record's address.
    using FriendKey = std::tuple<int32_t, std::string, int32_t>;
    static FriendKey key_of(const shell::Friend& f);
    ChatWindowSeam* chat_window(const FriendKey& key) const;

    void show_hide();
    // False when a module refused.
    bool quit();

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

  private:
    void build_pages();
    void build_buttons();
    void build_menus();
    void build_tray();
    void connect_tree();
    void follow_desktop();
    intptr_t handle(int msg, std::unique_ptr<platform::Payload> payload, intptr_t lparam);
    void route_message(std::unique_ptr<platform::Payload> payload);
    void end_session(const std::string& text);
    void place_window();
    void remember_place();
    bool tray_available() const;
    void hide_to_tray();
    void add_friends();
    void open_group_manager();
    void send_files(shell::Friend& f);
    void run_file_manager(int mode);
    void options();
    void friend_renamed(shell::Friend& f);
    // A message or file arrived in f's window while it was not the active one.
    void arrived_unseen(const shell::Friend& f, const std::string& content);
    void show_unread();
    // The friend leaves the list: its row goes at once, its chat window once its work ended.
    void friend_removed(shell::Friend& f);
    shell::Friend* selected_friend() const;
    shell::FriendGroup* selected_group() const;
    QToolButton* button(int id, const QString& tip, QIcon icon);
    // A text of the session's configuration; empty without a session.
    static std::string session_text(const char* key);

    Parts parts_;
    shell::ModuleCalls& modules_;
    std::string user_code_;
    shell::MainSettings settings_;
    std::unique_ptr<shell::FriendBook> book_;
    std::unique_ptr<platform::qt::WindowMessages> messages_;
    QTabWidget* tabs_;
    FriendTree* tree_;
    GroupListPanel* panel_;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* tray_menu_;
    QMenu* friend_menu_;
    QMenu* group_menu_;
    QMenu* move_submenu_ = nullptr;
    GlobalHotKey* hotkey_;
    shell::MoveMenu move_menu_;
    std::unique_ptr<shell::GroupSession> group_;
    std::map<FriendKey, std::unique_ptr<ChatWindowSeam>> chats_;
    std::set<FriendKey> unread_;
    DesktopNotifier* notifier_ = nullptr;
    QToolButton* buttons_[4];
    QToolButton* menu_button_ = nullptr;
    QStyle* tips_ = nullptr;
    bool ending_ = false;
};

}  // namespace ui
