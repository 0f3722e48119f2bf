// The shared-files page's transfers: each upload or download a task with its row in the task
// list and a worker thread in the page's stop scope.
#include "ui/groups/group_files_page.h"

#include <algorithm>
#include <cctype>

#include <QTreeWidget>

#include "sdk/qzmodule.h"
#include "transfer/local_files.h"
#include "ui/ui_text.h"
#include "wsclient/services.h"

namespace ui {
namespace {

using Direction = shell::GroupFileTask::Direction;

// A file download that the service reported as failed, yet lies whole at path: the download
// services leave no partial file, and its digest is the share's. Only the report after it
// (0x8000A) can have failed then.
bool whole_file(const group::GroupFile& f, const std::string& path) {
    // The digest is compared only for a record of type 0. The length test also protects std::equal
    // below, which reads 32 characters of file_md5 without checking its end.
    std::error_code ec;
    if (f.file_type != 0 || f.file_md5.size() != 32 || !std::filesystem::is_regular_file(path, ec))
        return false;
    try {
        char digest[32];
        transfer::file_md5(path, digest);
        // Hex case is ignored, so a share recorded as "AB12..." matches a computed "ab12...".
        return std::equal(digest, digest + 32, f.file_md5.begin(),
                          [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    } catch (const std::exception&) {
        // This runs on a worker thread, where an exception that got out would end the process. A
        // file whose digest cannot be computed counts as not whole.
        return false;
    }
}

}  // namespace

// The thread captures shared pointers and the work itself, not this, so it may still be running
// after the page is gone. Work passed in here has to keep to the same rule. Ended threads are
// joined first, so repeated transfers do not pile up in workers_.
void GroupFilesPage::start_worker(std::function<void()> work) {
    reap_workers();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread t([scope = scope_, ended, page = guarded_, work = std::move(work)] {
        {
            // The inner block makes the thread leave the stop scope before it is marked as ended.
            platform::StopScope::Enter in(scope);
            work();
        }
        // The flag is set before the message is posted. The other way round, the page could handle
        // the message, find the flag still false and leave the thread unjoined. The message
        // carries a null task, which matches no entry of running_.
        ended->store(true);
        // Now joinable at once: the page reaps it instead of keeping it until it closes.
        page->post(platform::msg_group_task_ended, platform::make_payload(TaskText{nullptr, {}}));
    });
    workers_.push_back({std::move(t), std::move(ended)});
}

void GroupFilesPage::reap_workers() {
    // Only threads whose flag is set are joined, and those have at most the final post left to do,
    // so this never waits for a transfer.
    std::erase_if(workers_, [](Worker& w) {
        if (!w.ended->load()) return false;
        w.thread.join();
        return true;
    });
}

std::shared_ptr<shell::GroupFileTask> GroupFilesPage::add_task(Direction d, const std::string& name,
                                                               int32_t groupfile_id) {
    std::lock_guard hold(lock_);
    auto task = tasks_book_.add(d, name, groupfile_id);
    auto* row = new QTreeWidgetItem(tasks_, {shown(name), QString()});
    running_.push_back({task, row});
    // The raw pointer only identifies the task in messages. Capturing the shared pointer in the
    // task's own report would make the task own itself and never be freed. running_ holds a
    // reference until end_task, so a new task cannot get the same address while that entry
    // remains.
    const shell::GroupFileTask* key = task.get();
    task->report = [page = guarded_, key](const std::string& text) {
        page->post(platform::msg_group_task_texts, platform::make_payload(TaskText{key, text}));
    };
    show_tasks();
    return task;
}

// Deleting the item also takes it out of the tree widget. An unknown or null task removes no row.
// The worker's own shared pointer keeps the task valid if the thread is still using it after its
// row has gone.
void GroupFilesPage::end_task(const shell::GroupFileTask* task) {
    std::lock_guard hold(lock_);
    for (auto it = running_.begin(); it != running_.end(); ++it) {
        if (it->task.get() != task) continue;
        delete it->row;
        running_.erase(it);
        break;
    }
    tasks_book_.remove(task);
    show_tasks();
}

bool GroupFilesPage::upload(const std::filesystem::path& path) {
    if (group_.role == shell::role_member || going()) return false;
    // The check may run a modal call, during which the page can be destroyed. still_here therefore
    // has to pass before any member is touched again.
    QPointer<GroupFilesPage> alive(this);
    if (!shell::check_group_upload(path) || !still_here(alive)) return false;
    auto task = add_task(Direction::upload, shell::group_path_text(path.filename()), -1);
    // Counted before the thread starts, so active_transfers() never misses a transfer that has
    // been accepted.
    active_->fetch_add(1);
    start_worker(
        [task, page = guarded_, active = active_, id = group_.group_id, local = path.string()] {
            auto share = reinterpret_cast<qz_share_group_file_fn>(
                wsclient::get_service(QZ_SLOT_SHARE_GROUP_FILE));
            // The callback gets the task back as an integer. The task captured by this lambda
            // keeps that address valid for the whole call.
            share(id, local.c_str(), shell::group_task_progress,
                  reinterpret_cast<intptr_t>(task.get()));
            page->post(platform::msg_group_task_ended,
                       platform::make_payload(TaskText{task.get(), {}}));
            // Lowered after the post, so once the count is zero every counted transfer has already
            // sent its end message.
            active->fetch_sub(1);
        });
    return true;
}

bool GroupFilesPage::download_to(const std::filesystem::path& folder) {
    auto chosen = selected();
    // Exactly one file must be selected; none or several are refused.
    if (chosen.size() != 1) return false;
    QPointer<GroupFilesPage> alive(this);
    auto target = shell::group_download_target(folder, chosen[0]);
    if (!target || !still_here(alive)) return false;
    start_download(chosen[0], folder, *target, nullptr);
    return true;
}

// batch is null for a single download. For a group of downloads it counts those still unfinished,
// so the caller can wait for these alone.
void GroupFilesPage::start_download(const group::GroupFile& f, const std::filesystem::path& folder,
                                    const std::filesystem::path& target,
                                    std::shared_ptr<std::atomic<int>> batch) {
    auto task = add_task(Direction::download, f.file_name, f.groupfile_id);
    active_->fetch_add(1);
    // Raised on the calling thread, so a waiter cannot read zero before the worker has begun.
    if (batch) batch->fetch_add(1);
    std::string dir = folder.string();
    // The service gets the folder with a closing slash: "/tmp/a" becomes "/tmp/a/", and "/tmp/a/"
    // stays as it is.
    if (dir.empty() || dir.back() != '/') dir += '/';
    start_worker([task, page = guarded_, active = active_, batch, f, dir, local = target.string()] {
        auto fetch = reinterpret_cast<qz_download_group_file_fn>(
            wsclient::get_service(QZ_SLOT_DOWNLOAD_GROUP_FILE));
        // The call takes a pointer to the record's OwnedRecord base, so the static_cast to that
        // base must come before the reinterpret_cast. It works on a local copy because the
        // captured f is const here.
        group::GroupFile record = f;
        int r =
            fetch(reinterpret_cast<const qz_record*>(static_cast<wsclient::OwnedRecord*>(&record)),
                  dir.c_str(), local.c_str(), shell::group_task_progress,
                  reinterpret_cast<intptr_t>(task.get()));
        // The row goes before the digest is computed, so a large file does not hold a finished
        // task in the list.
        page->post(platform::msg_group_task_ended,
                   platform::make_payload(TaskText{task.get(), {}}));
        // With r zero, kept is false and the download is announced as reported. With r nonzero and
        // a whole file, kept is true and it is announced as not reported. With r nonzero
        // otherwise, the target is removed and nothing is announced.
        const bool kept = r != 0 && whole_file(f, local);
        // A failed or stopped download leaves nothing that looks whole.
        if (r != 0 && !kept) {
            std::error_code ec;
            std::filesystem::remove_all(local, ec);
            // A drop list's fresh folder goes with it (only when empty).
            if (batch) std::filesystem::remove(std::filesystem::path(local).parent_path(), ec);
        } else {
            page->post(platform::msg_group_download_done,
                       std::make_unique<GroupDownloadPayload>(GroupDownloadDone{f, local, !kept}));
        }
        // Lowered only after the file has been announced or cleaned up, so a waiter that sees zero
        // finds the folders in their final state.
        if (batch) batch->fetch_sub(1);
        active->fetch_sub(1);
    });
}

}  // namespace ui
