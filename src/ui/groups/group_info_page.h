// The "群组信息" page of a group chat window (dialog 305): the group's bulletin and its
// members, loaded in the background, with adding (the user picker) and removing for the
// group's administrator.
#pragma once

#include <QWidget>
#include <memory>
#include <mutex>
#include <vector>

#include "group/records.h"
#include "platform/qt/window_messages.h"
#include "platform/stop_scope.h"
#include "shell/groups/group_list.h"
#include "shell/modules/module_calls.h"
#include "ui/groups/group_page_loads.h"
#include "ui/groups/list_loading.h"

class QGroupBox;
class QMenu;
class QPlainTextEdit;
class QTreeWidget;
class QTreeWidgetItem;

namespace ui {

class GroupInfoPage : public QWidget {
  public:
    enum Control {
        bulletin_box = 1068,
        bulletin = 1012,
        member_list = 1036,
        animation = 1065,
        retry_button = 1066,
    };
    static constexpr int menu_id = 307;
    enum Command { cmd_add = 32802, cmd_remove = 32803, cmd_refresh = 32809 };
    using enum ListLoading::State;

    // group: the panel's copy of the group (its role decides who may add and remove).
    // modules: runs the user picker; outlives the page. The page starts loading at once.
    // The hosting window hands it the group's pushes (2130, a GroupPushPayload) through
    // messages().
    GroupInfoPage(const shell::GroupEntry& group, shell::ModuleCalls& modules,
                  QWidget* parent = nullptr);
    ~GroupInfoPage() override;

    platform::MessageTarget& messages() { return *messages_; }
    const shell::GroupEntry& group() const { return group_; }
    int view_state() const { return loading_.state; }
    std::vector<group::GroupMember> members() const;
    QTreeWidget* members_view() const { return list_; }

    // Loads the members again (the retry button, 32809, the member events).
    void load();
    // The page is going: a load still running has its request shut down.
    void stop_work() { scope_->stop(); }
    // The menu a right click on the list opens, for the rows selected now.
    QMenu* context_menu();
    void run_command(int command);

  protected:
    void resizeEvent(QResizeEvent* e) override;

  private:
    intptr_t handle(int msg, std::unique_ptr<platform::Payload> payload, intptr_t lparam);
    void take_members(std::unique_ptr<platform::Payload> payload, intptr_t result);
    void follow(std::unique_ptr<platform::Payload> payload);
    void set_view(int state);
    std::vector<group::GroupMember> selected() const;
    void place_controls();

    shell::GroupEntry group_;
    shell::ModuleCalls& modules_;
    mutable std::recursive_mutex page_lock_;
    std::vector<group::GroupMember> members_;
    std::unique_ptr<platform::qt::WindowMessages> messages_;
    std::shared_ptr<platform::GuardedTarget> guarded_;
    std::shared_ptr<platform::StopScope> scope_ = std::make_shared<platform::StopScope>();
    QGroupBox* box_;
    QPlainTextEdit* bulletin_;
    QTreeWidget* list_;
    ListLoading loading_;
    PageLoads loads_;
    QMenu* menu_ = nullptr;
};

}  // namespace ui
