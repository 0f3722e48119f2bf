// The conversation window of one group (dialog 291): the chat windows' conversation and input
// on the left, sent through the group server; the group information page and the shared-files
// page in the tabs on the right. The group list panel makes it, hands it the group server's
// pushes and retires it when the group or the connection goes: hidden at once, its transfers
// stopped, deleted once they have ended and no modal call is open.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/qt/window_messages.h"
#include "shell/groups/group_events.h"
#include "shell/groups/group_list.h"
#include "shell/modules/module_calls.h"
#include "ui/chat/chat_pane.h"
#include "ui/groups/group_list_panel.h"

class QTabWidget;
class QUrl;

namespace ui {

class GroupFilesPage;

class GroupChatWindow : public GroupChatSeam {
  public:
    // The conversation and input are ChatPane's controls.
    enum Control { tab_pages = 1046 };
    enum Page { info_page = 0, files_page = 1 };

    // modules outlives the window; me is the logged-in user as group pushes name people.
    GroupChatWindow(const shell::GroupEntry& group, shell::ModuleCalls& modules,
                    shell::GroupIdentity me, QWidget* parent = nullptr);
    ~GroupChatWindow() override;

    platform::MessageTarget& messages() override { return *messages_; }
    void open_chat() override;
    void regroup(const shell::GroupEntry& g) override;
    void stop_work() override;
    bool work_ended() const override;

    // Puts a page into its tab, replacing the empty one; events names where the window passes
    // the pushes meant for the page on (null: they are dropped).
    void set_page(Page which, QWidget* page, platform::MessageTarget* events);
    QWidget* page(Page which) const;

    const shell::GroupEntry& group() const { return group_; }
    ConversationDocument& conversation() { return pane_->conversation(); }

  protected:
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;

  private:
    intptr_t handle(int msg, std::unique_ptr<platform::Payload> payload, intptr_t lparam);
    void send();
    void show_push(std::unique_ptr<GroupPushPayload> push);
    void show_event(std::unique_ptr<GroupPushPayload> push);
    void show_download(const std::filesystem::path& path);
    void link_clicked(const QUrl& url);
    GroupFilesPage* files() const;

    shell::GroupEntry group_;
    shell::ModuleCalls& modules_;
    shell::GroupIdentity me_;
    ChatPane* pane_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    platform::MessageTarget* page_events_[2] = {nullptr, nullptr};
    std::unique_ptr<platform::qt::WindowMessages> messages_;
    int file_links_ = 0;
    // Retired: what still arrives is dropped, a handler back from a modal call stops.
    bool going_ = false;
};

// The window with its two pages: the group information page and the shared-files page,
// which hands its finished downloads to the window.
std::unique_ptr<GroupChatWindow> make_group_chat_window(const shell::GroupEntry& group,
                                                        shell::ModuleCalls& modules,
                                                        shell::GroupIdentity me);

}  // namespace ui
