// Files offered in a conversation: each upload or download is a task with its own thread and
// its own line in the conversation view. The threads use the service table as a module
// would, and reach windows only by posting to guarded handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/messages.h"
#include "platform/stop_scope.h"
#include "shell/chat/chat_rules.h"
#include "shell/chat/chat_sender.h"
#include "transfer/offers.h"

namespace shell {

struct FileTask {
    int32_t file_id = -1;
    std::string name;    // upload: the file name; download: the full destination path (native)
    std::string folder;  // upload: the source folder; download: the destination folder, ending "/"
    transfer::Party peer;  // the friend
    std::string remark;    // always empty from a conversation
    int32_t mode = 1;
    TaskDirection direction = TaskDirection::upload;
    int32_t sender_server = 0;     // downloads: from_server_id
    int32_t download_file_id = 0;  // downloads: file_id
    std::string md5;               // downloads: file_md5
    int32_t record_id = 0;         // downloads: the t_recv_files row
    int32_t item_type = -1;        // downloads: 0 one file, other a folder
    std::string status;            // GBK, the last text the transfer reported
    int64_t line = 0;              // the window's line for this task
    // GBK: the name the line shows.
    std::string shown_name() const;
};

// Window message 2028: a task's line shows a new status.
struct TaskProgress {
    int64_t line = 0;
    TaskDirection direction = TaskDirection::upload;
    std::string name;    // GBK, as the line shows it
    std::string status;  // GBK
    // The task's last word: "上传完成", "下载完成" or "失败：" with the reason, shown whole.
    bool last = false;
    // A download that succeeded: where the file or folder now is (native).
    std::string fetched;
};

// Where the threads report: the conversation window and the main window (2027, mode 3).
struct TaskWindows {
    std::shared_ptr<platform::GuardedTarget> chat;
    std::shared_ptr<platform::MessageTarget> main;
    // Stopped when the window goes away: the task's connections, hashing and questions end
    // at once, and its transfer at its next report.
    std::shared_ptr<platform::StopScope> scope = std::make_shared<platform::StopScope>();
};

// Upload: slot 52, 71 or 81, the stored-file row, 73, 78, the offer over the same
// connection, the own echo (2026) and 2027. Every end is the line's last status.
void run_upload(FileTask task, ChatSelf self, TaskWindows windows);
// Download: slot 70, 72 or 82, the file checked against the offer's digest, 75 (state 2)
// only when the download succeeded, 53, and 2027.
void run_download(FileTask task, TaskWindows windows);

// The file-offer queries of the receiving side (short, on the user-interface thread).
struct OfferRow {
    int32_t from_server_id = 0;
    int32_t file_id = 0;
    std::string md5;
    std::string file_name;  // GBK
    std::string del_flag;
    int32_t id = 0;
    int32_t type = 0;
};
// The offer's del_flag; none when the query failed or found no row.
std::optional<std::string> offer_still_valid(int32_t sender_server, int32_t send_msg_id);
std::optional<OfferRow> offer_details(int32_t sender_server, int32_t send_msg_id);

// "获取文件信息失败，该文件已失效!"
std::string void_offer_text();

// The threads of one window's tasks. The window stops their scope before it lets them go:
// the destructor joins what is left.
class TaskThreads {
  public:
    TaskThreads() = default;
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;
    ~TaskThreads();
    void start(std::function<void()> work);
    // Joins those that ended (and, with all, every one).
    void join(bool all);
    // Every task has ended.
    bool all_done() const;

  private:
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Running> running_;
};

}  // namespace shell
