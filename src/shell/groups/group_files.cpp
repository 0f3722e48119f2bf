#include "shell/groups/group_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "platform/files.h"
#include "platform/prompts.h"
#include "platform/text.h"
#include "shell/chat/chat_rules.h"
#include "transfer/folder_tree.h"
#include "transfer/local_files.h"

namespace shell {
namespace {

using platform::gbk;

void box(std::string text, const char* utf8_caption, platform::Icon icon) {
    platform::prompts().message_box(
        {std::move(text), gbk(utf8_caption), icon, platform::Buttons::ok, platform::Answer::ok});
}

std::string percent(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%0.2lf%%", v);
    return b;
}

}  // namespace

std::string group_file_size_text(std::string_view size) {
    int64_t bytes = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), bytes);
    if (ec != std::errc() || end == size.data() || bytes < 0) return {};
    const char* unit = "KB";
    double v = static_cast<double>(bytes) / 1024;
    if (bytes >= (int64_t{1} << 30)) {
        unit = "GB";
        v = static_cast<double>(bytes) / (int64_t{1} << 30);
    } else if (bytes >= (int64_t{1} << 20)) {
        unit = "MB";
        v = static_cast<double>(bytes) / (int64_t{1} << 20);
    }
    char b[64];
    std::snprintf(b, sizeof b, "%0.02f %s", v, unit);
    return b;
}

std::optional<std::string> group_local_name(std::string_view wire_name) {
    if (!platform::plain_file_name(std::string(wire_name))) return std::nullopt;
    try {
        return platform::utf8(wire_name);
    } catch (const platform::TextError&) {
        return std::nullopt;
    }
}

std::string group_path_text(const std::filesystem::path& local) {
    return transfer::path_text(local.string());
}

bool check_group_upload(const std::filesystem::path& path) {
    int kind = transfer::is_folder(path.string());
    if (kind < 0) {
        box(group_path_text(path) + gbk(" 文件不存在！"), "提示", platform::Icon::information);
        return false;
    }
    // The group server holds names as GBK: one it cannot hold is refused before anything
    // goes to the work server.
    try {
        platform::gbk(path.filename().string());
    } catch (const platform::TextError&) {
        box(gbk("文件名含有无法转换为GBK的字符: ") + group_path_text(path.filename()), "错误",
            platform::Icon::error);
        return false;
    }
    if (kind == 1) return true;
    if (!sendable_path(path)) {
        box(too_large_text(), "错误", platform::Icon::error);
        return false;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        char text[1024];
        std::snprintf(text, sizeof text,
                      gbk("　　打开文件%s失败，请关闭正在使用此文件的程序后重试!").c_str(),
                      group_path_text(path).c_str());
        box(text, "错误", platform::Icon::error);
        return false;
    }
    ::close(fd);
    return true;
}

std::optional<std::filesystem::path> group_download_target(const std::filesystem::path& folder,
                                                           const group::GroupFile& file) {
    if (!platform::plain_file_name(file.file_name)) return std::nullopt;
    auto local = group_local_name(file.file_name);
    if (!local) {
        box(gbk("文件名无法转换，不能下载！"), "错误", platform::Icon::error);
        return std::nullopt;
    }
    std::error_code ec;
    if (!std::filesystem::exists(folder / *local, ec) && !ec) return folder / *local;
    auto answer = platform::prompts().message_box(
        {gbk("此文件夹 ") + file.file_name + gbk(" 已存在，是否继续？"), gbk("提示"),
         platform::Icon::question, platform::Buttons::yes_no, platform::Answer::no});
    if (answer != platform::Answer::yes) return std::nullopt;
    return folder / free_name(folder, *local, file.file_type != 0);
}

int group_task_room(int list_height, bool tasks_shown) {
    return tasks_shown && list_height > 396 ? 115 : 0;
}

std::string GroupFileTask::progress(int32_t kind, int32_t amount) {
    std::lock_guard hold(mutex_);
    switch (kind) {
        case 0:
            total_ = std::max<int64_t>(amount, 0);
            done_ = 0;
            text_ = "0%";
            break;
        case 1:
            done_ += amount;
            text_ = percent(total_ > 0 ? static_cast<double>(done_) * 100 / total_ : 0);
            break;
        default:
            done_ = total_;
            text_ = "100%";
            break;
    }
    return text_;
}

std::string GroupFileTask::progress_text() const {
    std::lock_guard hold(mutex_);
    return text_;
}

std::shared_ptr<GroupFileTask> GroupFileTasks::add(GroupFileTask::Direction d, std::string name,
                                                   int32_t groupfile_id) {
    auto t = std::make_shared<GroupFileTask>();
    t->direction = d;
    t->name = std::move(name);
    t->groupfile_id = groupfile_id;
    std::lock_guard hold(mutex_);
    tasks_.push_back(t);
    return t;
}

void GroupFileTasks::remove(const GroupFileTask* task) {
    std::lock_guard hold(mutex_);
    std::erase_if(tasks_, [&](auto& t) { return t.get() == task; });
}

int GroupFileTasks::stop_file(int32_t groupfile_id) {
    std::lock_guard hold(mutex_);
    int n = 0;
    for (auto& t : tasks_) {
        if (t->direction == GroupFileTask::Direction::download && t->groupfile_id == groupfile_id) {
            t->go_on = 0;
            ++n;
        }
    }
    return n;
}

void GroupFileTasks::stop_all() {
    std::lock_guard hold(mutex_);
    for (auto& t : tasks_) t->go_on = 0;
}

std::size_t GroupFileTasks::size() const {
    std::lock_guard hold(mutex_);
    return tasks_.size();
}

int32_t group_task_progress(int32_t kind, int32_t amount, const char*, intptr_t user) {
    auto* task = reinterpret_cast<GroupFileTask*>(user);
    if (!task) return 1;
    std::string text = task->progress(kind, amount);
    if (task->report) task->report(text);
    return task->go_on.load();
}

}  // namespace shell
