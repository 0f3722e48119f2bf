// The "群组" tab of the main window (dialog 290): the connection state while the group
// threads connect and load, then the tree of the user's groups under "我的群组". It opens each
// group's chat window and hands the group server's pushes to the right one. A window whose
// group or connection goes leaves the panel at once and is deleted later (ui/retired.h), so
// a modal call open in it returns to a window that is still there; handlers back from a modal
// call find their group again by its id.
#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <memory>

#include "platform/qt/window_messages.h"
#include "shell/groups/group_list.h"
#include "shell/modules/module_calls.h"
#include "ui/groups/list_loading.h"

class QLabel;
class QMenu;
class QTreeWidget;
class QTreeWidgetItem;

namespace ui {

// wParam of 2130 from the panel to a group chat window.
using GroupPushPayload = platform::PayloadOf<shell::GroupPush>;

// Where the panel hands a group's conversation on: the group chat window.
class GroupChatSeam : public QWidget {
  public:
    using QWidget::QWidget;
    virtual platform::MessageTarget& messages() = 0;
    // Shows the window normally, in front, with the focus in its input.
    virtual void open_chat() = 0;
    // The group's name or bulletin changed in the list.
    virtual void regroup(const shell::GroupEntry& g) = 0;
    // The window leaves the panel: its background work is told to stop, without waiting.
    virtual void stop_work() {}
    // Its background work has ended; until then the retired window is kept.
    virtual bool work_ended() const { return true; }
};

// Makes the chat window of a group (hidden, top-level).
using GroupChatFactory = std::function<std::unique_ptr<GroupChatSeam>(const shell::GroupEntry&)>;

class GroupListPanel : public QWidget {
  public:
    enum Control {
        tree = 1008,
        state_text = 1045,
        animation = 1065,
        retry_button = 1066,
    };
    static constexpr int menu_id = 294;

    struct Parts {
        shell::ModuleCalls* modules = nullptr;  // required, outlives the panel
        // Starts the group list load again (the retry button).
        std::function<void()> load_groups;
        // The notice popup (2030, 2031); may answer null.
        std::function<platform::MessageTarget*()> notice_window;
        // Default: GroupChatWindow.
        GroupChatFactory chat_windows;
        shell::GroupIdentity me = shell::GroupIdentity::from_session();
    };

    explicit GroupListPanel(Parts parts, QWidget* parent = nullptr);
    ~GroupListPanel() override;

    platform::MessageTarget& messages() { return *messages_; }
    int state() const { return state_; }
    const shell::GroupBook& book() const { return book_; }
    QTreeWidget* group_tree() const { return tree_; }
    // The row of a group; null when the tree has none.
    QTreeWidgetItem* row(int32_t group_id) const;

    // The menu a right click on row opens (null: the root or off any row).
    QMenu* context_menu(QTreeWidgetItem* row);
    // Runs a command of menu 294 on the selected row.
    void run_command(int command);
    // The group's chat window, made (hidden) when there is none.
    GroupChatSeam* chat_window(int32_t group_id, bool make = false);

  protected:
    void resizeEvent(QResizeEvent* e) override;

  private:
    intptr_t handle(int msg, std::unique_ptr<platform::Payload> payload, intptr_t lparam);
    void set_state(int state);
    void rebuild(std::unique_ptr<platform::Payload> payload, intptr_t result);
    void follow(std::unique_ptr<platform::Payload> payload);
    void close_all_chats();
    void retire_chat(int32_t group_id);
    void add_row(const shell::GroupEntry& g);
    void open_chat(int32_t group_id);
    void new_group();
    void edit_group(int32_t group_id);
    void show_notice(const std::string& text);
    shell::GroupEntry* selected() const;
    void place_controls();

    Parts parts_;
    shell::GroupBook book_;
    std::map<int32_t, std::unique_ptr<GroupChatSeam>> chats_;
    std::unique_ptr<platform::qt::WindowMessages> messages_;
    QTreeWidget* tree_;
    QTreeWidgetItem* root_ = nullptr;
    QLabel* text_;
    ListLoading loading_;
    QMenu* menu_ = nullptr;
    int state_ = 1;
};

}  // namespace ui
