// The shared-files page of a group chat window (dialog 306): the group's shared files, loaded
// in the background, uploads (menu, drop, paste) and downloads each on a thread of its own
// with a row in the task list, deletion, and copying or dragging files out, which downloads
// them into fresh temporary folders when the receiver asks for the list.
#pragma once

#include <QPointer>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "group/records.h"
#include "platform/qt/window_messages.h"
#include "platform/stop_scope.h"
#include "shell/groups/group_files.h"
#include "shell/groups/group_list.h"
#include "ui/groups/group_page_loads.h"
#include "ui/groups/list_loading.h"

class QLabel;
class QMenu;
class QMimeData;
class QTreeWidget;
class QTreeWidgetItem;

namespace ui {

// wParam of 2139 to the group chat window: a download that finished, now the window's.
struct GroupDownloadDone {
    group::GroupFile file;
    std::filesystem::path path;  // where it was saved
    // The group server heard of it (0x8000A); a whole file is kept when that report failed.
    bool reported = true;
};
using GroupDownloadPayload = platform::PayloadOf<GroupDownloadDone>;

class GroupFilesPage : public QWidget {
  public:
    enum Control {
        file_list = 1067,
        animation = 1065,
        retry_button = 1066,
        task_label = 1070,
        task_list = 1069,
    };
    static constexpr int menu_id = 308;
    enum Command {
        cmd_upload = 32804,
        cmd_download = 32805,
        cmd_delete = 32806,
        cmd_cancel = 32807,
        cmd_refresh = 32808,
    };
    using enum ListLoading::State;
    static constexpr const char* private_format = "_QZDROPFILE_CB_FMT";
    // The room in which a typical name, its size and its time all show whole.
    static constexpr int default_width = 480;
    static constexpr int default_height = 520;

    // group: the panel's copy of the group; role 2 may neither upload nor delete.
    // chat_window: where finished downloads go (2139); may be null; outlives the page.
    // The page starts loading at once; the hosting window hands it the group's pushes (2130,
    // a GroupPushPayload) through messages(). Closing the page stops its transfers and
    // waits for none of them.
    GroupFilesPage(const shell::GroupEntry& group, platform::MessageTarget* chat_window,
                   QWidget* parent = nullptr);
    ~GroupFilesPage() override;

    platform::MessageTarget& messages() { return *messages_; }
    int view() const { return loading_.state; }
    QTreeWidget* files_view() const { return files_; }
    QTreeWidget* tasks_view() const { return tasks_; }
    std::vector<group::GroupFile> files() const;
    int active_transfers() const { return active_->load(); }

    // The page is going: its transfers are told to stop (sockets shut down, questions
    // answered by default), nothing waits for them, and nothing new starts.
    void stop_work();
    bool going() const { return scope_->stopped(); }
    // Every transfer thread has ended and no drop list is being made.
    bool work_ended() const;

    void load();
    QMenu* context_menu();  // for the file list's selection now
    QMenu* task_menu();     // for the task list's selection now
    void run_command(int command);
    // Starts the upload of one local path after the checks; false when refused.
    bool upload(const std::filesystem::path& path);
    // Downloads the selected file into folder (the name rule applies); false when nothing
    // started.
    bool download_to(const std::filesystem::path& folder);
    // Ctrl+C and drags: the selected files as clipboard data.
    QMimeData* copy_selected() const;
    // Ctrl+V and drops: uploads every local file of data; false when refused.
    bool paste(const QMimeData* data);
    // A receiver asks for the copied files: each downloaded into a fresh temporary folder,
    // waiting for these downloads only. Empty when asked again meanwhile, when the page
    // closed or when nothing arrived.
    QList<QUrl> drop_list(const std::vector<group::GroupFile>& files);
    // The drop list's receiver took them (its data went): their temporary folders go. Those
    // still here go when the page closes.
    void remove_copies(const QList<QUrl>& urls);
    std::size_t copy_folders() const { return copies_.size(); }
    // Transfer threads not yet joined.
    std::size_t worker_threads() const { return workers_.size(); }

  protected:
    void resizeEvent(QResizeEvent* e) override;

  private:
    // 2137: a task row's new progress text; 2138: its transfer ended.
    struct TaskText {
        const shell::GroupFileTask* task;
        std::string text;
    };
    struct Running {
        std::shared_ptr<shell::GroupFileTask> task;
        QTreeWidgetItem* row = nullptr;
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    intptr_t handle(int msg, std::unique_ptr<platform::Payload> payload, intptr_t lparam);
    void take_files(std::unique_ptr<platform::Payload> payload, intptr_t result);
    void follow(std::unique_ptr<platform::Payload> payload);
    void add_row(const group::GroupFile& f);
    void set_view(int v);
    std::vector<group::GroupFile> selected() const;
    std::shared_ptr<shell::GroupFileTask> add_task(shell::GroupFileTask::Direction d,
                                                   const std::string& name, int32_t groupfile_id);
    void start_download(const group::GroupFile& f, const std::filesystem::path& folder,
                        const std::filesystem::path& target,
                        std::shared_ptr<std::atomic<int>> batch);
    void end_task(const shell::GroupFileTask* task);
    // Runs work on a thread of its own inside the page's stop scope.
    void start_worker(std::function<void()> work);
    // Joins the threads that have ended.
    void reap_workers();
    void delete_selected();
    // After a modal call: the page is still there and not going away.
    static bool still_here(const QPointer<GroupFilesPage>& page);
    void show_tasks();
    void place_controls();

    shell::GroupEntry group_;
    platform::MessageTarget* chat_;
    mutable std::recursive_mutex lock_;  // the rows and the tasks
    std::vector<group::GroupFile> rows_;
    shell::GroupFileTasks tasks_book_;
    std::vector<Running> running_;
    std::vector<Worker> workers_;
    std::shared_ptr<platform::StopScope> scope_ = std::make_shared<platform::StopScope>();
    std::shared_ptr<std::atomic<int>> active_ = std::make_shared<std::atomic<int>>(0);
    bool in_drop_list_ = false;
    std::vector<std::filesystem::path> copies_;  // the drop lists' temporary folders
    std::unique_ptr<platform::qt::WindowMessages> messages_;
    std::shared_ptr<platform::GuardedTarget> guarded_;
    QTreeWidget* files_;
    QLabel* task_label_;
    QTreeWidget* tasks_;
    ListLoading loading_;
    PageLoads loads_;
    QMenu* menu_ = nullptr;
};

}  // namespace ui
