// The group shared-files page's rules without its widgets: the size column, which local
// paths may be shared, where a download lands, and the transfer tasks with their progress
// texts and "go on" flags that a deletion notice clears.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "group/records.h"

namespace shell {

// "%0.02f GB|MB|KB" by powers of 1024; below 1024 bytes still in KB; empty for a negative
// or unreadable size.
std::string group_file_size_text(std::string_view size);

// The page's one conversion of names between the group server (GBK) and the disk (native,
// UTF-8): a name the group server gave as a local file name; none when the bytes are not GBK
// or the name is not one plain component.
std::optional<std::string> group_local_name(std::string_view wire_name);
// A local path or name inside a text of the page (GBK), readable also where GBK cannot hold
// it (task rows, refusals).
std::string group_path_text(const std::filesystem::path& local);

// Whether a local path may be shared; a refusal has been shown (" 文件不存在！" with caption
// "提示", the size message, the opening message or a name GBK cannot hold with caption
// "错误"). Folders have no size limit; a file must be below 4,294,967,295 bytes.
bool check_group_upload(const std::filesystem::path& path);

// The path a shared file is downloaded to in folder: its name, or after the person agreed
// to go on when the name is taken, the first free "base(n)ext", both in the local form of the
// name. None when the person said no, the name is not one plain component (nothing starts)
// or its bytes are not GBK (a refusal has been shown).
std::optional<std::filesystem::path> group_download_target(const std::filesystem::path& folder,
                                                           const group::GroupFile& file);

// The pixels the file list gives up for the task list below it: 115 while the tasks are shown
// and the list, whole, is taller than 396 pixels; none otherwise (a list of 510 pixels or
// more gets them back; a short one keeps its height under the tasks).
int group_task_room(int list_height, bool tasks_shown);

// One transfer of the page: what the task row shows and the flag the transfer reads at each
// progress report. Shared by the task's thread and the page.
struct GroupFileTask {
    enum class Direction { upload, download };
    Direction direction = Direction::upload;
    std::string name;           // GBK, the task row's name column
    int32_t groupfile_id = -1;  // downloads: the shared file
    std::atomic<int32_t> go_on{1};
    // Where each new progress text goes (the page posts it to itself as 2137); may be empty.
    std::function<void(const std::string&)> report;

    // The progress callback's three kinds: 0 begins with the total, 1 adds, 2 ends. The
    // row's new progress text, and whether the transfer goes on.
    std::string progress(int32_t kind, int32_t amount);
    std::string progress_text() const;

  private:
    mutable std::mutex mutex_;
    int64_t total_ = 0;
    int64_t done_ = 0;
    std::string text_;
};

class GroupFileTasks {
  public:
    std::shared_ptr<GroupFileTask> add(GroupFileTask::Direction d, std::string name,
                                       int32_t groupfile_id = -1);
    void remove(const GroupFileTask* task);
    // A deletion notice: every task of the file stops at its next progress report. The
    // number of tasks told.
    int stop_file(int32_t groupfile_id);
    // Closing the page stops them all.
    void stop_all();
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<GroupFileTask>> tasks_;
};

// The callback the group transfer services call, user being the task: the new text goes to
// its report and its flag is returned.
int32_t group_task_progress(int32_t kind, int32_t amount, const char* text, intptr_t user);

}  // namespace shell
