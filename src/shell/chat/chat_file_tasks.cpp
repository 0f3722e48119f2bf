/*
 * Moves files offered in a conversation to and from the servers and reports how each transfer
 * goes. An upload runs as a chain: transfer, stored row, registration, delivery, chat message;
 * each step feeds the next, and the first that fails ends the task. A download fetches the file or
 * folder, then records the outcome. The transfer reports through task_progress, which shares a
 * mutex-guarded CallbackContext with the task function and posts status lines to the window.
 * TaskThreads runs the work handed to it on threads of its own and joins them.
 */
#include "shell/chat/chat_file_tasks.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "platform/prompts.h"
#include "platform/text.h"
#include "shell/chat/chat_content.h"
#include "shell/services.h"
#include "transfer/download.h"
#include "transfer/progress.h"
#include "wsclient/errors.h"

namespace shell {

namespace {

// A name that cannot be converted becomes a single "?" as a whole, so an odd file name never ends
// a task by exception.
std::string gbk_or_lossy(const std::string& native) {
    try {
        return platform::gbk(native);
    } catch (const platform::TextError&) {
        return "?";
    }
}

// One connection of the service table, freed with slot 53 on every path.
class SlotConnection {
  public:
    explicit SlotConnection(qz_connection* c) : c_(c) {}
    ~SlotConnection() {
        if (c_) service<qz_free_connection_fn>(QZ_SLOT_FREE_CONNECTION)(c_);
    }
    // A copy would free the same connection a second time in its destructor.
    SlotConnection(const SlotConnection&) = delete;
    SlotConnection& operator=(const SlotConnection&) = delete;
    qz_connection* get() const { return c_; }

  private:
    qz_connection* c_;
};

// What the transfer's callback shares with the task's thread.
struct CallbackContext {
    // Holds plain pointers to the task function's own parameters, so the context must not be used
    // after run_upload or run_download returns.
    CallbackContext(FileTask* t, TaskWindows* w) : task(t), windows(w) {}
    FileTask* task;
    TaskWindows* windows;
    // Guards the fields below and also task->status, which the callback overwrites.
    std::mutex mutex;
    bool failed = false;  // an end report with a reason
    std::string reason;   // GBK, that reason
    int64_t total = 0;    // units announced by the last begin
    int64_t done = 0;     // units advanced since
};

// The chat handle is used without a null check and must be set, while the main handle may be
// empty. A text with last set must be the task's final one.
void post_status(TaskWindows& windows, const FileTask& task, const std::string& status,
                 bool last = false, std::string fetched = {}) {
    windows.chat->post(
        platform::msg_file_task_progress,
        platform::make_payload(TaskProgress{task.line, task.direction, task.shown_name(), status,
                                            last, std::move(fetched)}));
}

// The transfer calls this with kind 0 to begin, 1 to advance and 2 to end; user is the
// CallbackContext's address. A null or empty text still updates the counters but posts nothing.
// The result is 0 once the window's scope has stopped, which makes the transfer end, and 1 until
// then.
int32_t task_progress(int32_t kind, int32_t amount, const char* text, intptr_t user) {
    auto* ctx = reinterpret_cast<CallbackContext*>(user);
    static const std::string finished = platform::gbk("完成");
    std::lock_guard lock(ctx->mutex);
    if (kind == 0) {
        // Each begin restarts the count, so the percentage belongs to the current stage. Negative
        // amounts count as 0, so progress cannot run backwards.
        ctx->total = std::max(0, amount);
        ctx->done = 0;
    } else if (kind == 1) {
        ctx->done += std::max(0, amount);
    }
    if (text && *text) {
        ctx->task->status = text;
        // An end report counts as a failure when its text is anything but "完成"; both sides are GBK
        // bytes, so they compare directly.
        if (kind == 2 && ctx->task->status != finished) {
            ctx->failed = true;
            ctx->reason = text;
        }
        std::string shown = ctx->task->status;
        // While data moves the line says how far it is.
        static const std::string sending =
                                     transfer::progress_text(transfer::texts::upload_verb(), 0, 1),
                                 fetching = transfer::progress_text(
                                     transfer::texts::download_verb(), 0, 1);
        // "正在上传数据" and "正在下载数据", without the dots.
        const bool moving = shown.starts_with(sending.substr(0, sending.size() - 1)) ||
                            shown.starts_with(fetching.substr(0, fetching.size() - 1));
        // With 200 units announced and 50 advanced the line gains " 25%". The test for a positive
        // total also prevents a division by zero, and the cap holds at 100 when more arrives than
        // was announced.
        if (kind == 1 && ctx->total > 0 && moving)
            shown +=
                " " + std::to_string(std::min<int64_t>(100, ctx->done * 100 / ctx->total)) + "%";
        post_status(*ctx->windows, *ctx->task, shown);
    }
    return ctx->windows->scope->stopped() ? 0 : 1;
}

// The last status of a task that did not succeed: "失败：" and why.
void post_failure(TaskWindows& windows, const FileTask& task, const std::string& why) {
    post_status(windows, task, platform::gbk("失败：") + why, true);
}

// The reason is GBK already, while the fallback is a source literal still to be converted. The
// caller holds the context's mutex.
std::string reason_or(const CallbackContext& ctx, const char* otherwise) {
    return ctx.reason.empty() ? platform::gbk(otherwise) : ctx.reason;
}

// The rows a statement on the client's own tables gives, through the service table.
std::optional<std::vector<std::vector<std::string>>> slot_rows(const char* sql,
                                                               std::initializer_list<int32_t> binds,
                                                               qz_connection* conn) {
    // No value means the statement failed; an empty list means it ran and found nothing. Callers
    // test both before they touch a row.
    int32_t st = service<qz_prepare_fn>(QZ_SLOT_PREPARE)("000", "0000", nullptr, sql);
    if (st == -1) return std::nullopt;
    int32_t position = 0;
    for (int32_t b : binds) {
        // Bind positions count from 0, although the SQL numbers its parameters from :1.
        if (service<qz_bind_int_fn>(QZ_SLOT_BIND_INT)(st, position++, b) != -1) continue;
        // Only a run lets a statement go: a query of two parameter rows is refused before
        // anything is sent, and the statement is consumed all the same.
        service<qz_add_row_fn>(QZ_SLOT_ADD_ROW)(st);
        int32_t refused = service<qz_execute_query_on_fn>(QZ_SLOT_EXECUTE_QUERY_ON)(st, conn);
        if (refused != -1) service<qz_release_fn>(QZ_SLOT_RELEASE)(refused);
        return std::nullopt;
    }
    int32_t result = service<qz_execute_query_on_fn>(QZ_SLOT_EXECUTE_QUERY_ON)(st, conn);
    if (result == -1) return std::nullopt;
    int32_t rows = 0, columns = 0;
    service<qz_dimensions_fn>(QZ_SLOT_DIMENSIONS)(result, &rows, &columns);
    // Cells are copied into strings before the result is released, so the returned rows do not
    // depend on it. A null cell becomes an empty string.
    std::vector<std::vector<std::string>> out;
    for (int32_t r = 0; r < rows; ++r) {
        std::vector<std::string> row;
        for (int32_t c = 0; c < columns; ++c) {
            const char* cell = service<qz_cell_text_fn>(QZ_SLOT_CELL_TEXT)(result, r, c);
            row.emplace_back(cell ? cell : "");
        }
        out.push_back(std::move(row));
    }
    service<qz_release_fn>(QZ_SLOT_RELEASE)(result);
    return out;
}

// Text that does not begin with a number gives 0, as does one too large for long long, so 0 can
// also mean unreadable.
int32_t number(const std::string& cell) {
    try {
        return static_cast<int32_t>(std::stoll(cell));
    } catch (...) {
        return 0;
    }
}

// A file size as the offer carries it: 32 bits, read unsigned, so that sizes up to 4 GiB
// travel; none for a cell that holds no such size.
std::optional<int32_t> wire_size(const std::string& cell) {
    try {
        size_t used = 0;
        // used must reach the end of the cell, so "12x" is refused and not read as 12.
        const long long v = std::stoll(cell, &used);
        // A store may hand back the 32 bits it was given, read signed.
        if (used != cell.size() || v < INT32_MIN || v > UINT32_MAX) return std::nullopt;
        // "3000000000" becomes -1294967296, the same 32 bits read signed. A cell "-1294967296"
        // first gains 2^32 and ends as the same value.
        return static_cast<int32_t>(static_cast<uint32_t>(v < 0 ? v + (1LL << 32) : v));
    } catch (...) {
        return std::nullopt;
    }
}

bool is_folder(const std::string& path) {
    // stat follows links, so a link to a folder counts as one. A path that cannot be examined
    // gives false.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// An upload's name is already bare, but a download's is the full destination path, of which only
// the last part is shown.
std::string FileTask::shown_name() const {
    if (direction == TaskDirection::upload) return gbk_or_lossy(name);
    return gbk_or_lossy(std::filesystem::path(name).filename().string());
}

std::string void_offer_text() {
    static const std::string s = platform::gbk("获取文件信息失败，该文件已失效!");
    return s;
}

void run_upload(FileTask task, ChatSelf self, TaskWindows windows) {
    // Entered before the connection is opened, and left after it is freed, because locals are
    // destroyed in reverse order.
    platform::StopScope::Enter in(windows.scope);
    SlotConnection conn(service<qz_new_attached_connection_fn>(QZ_SLOT_NEW_ATTACHED_CONNECTION)());
    if (!conn.get()) {
        post_failure(windows, task, platform::gbk("无法连接服务器"));
        return;
    }
    CallbackContext ctx(&task, &windows);
    // Joined without a separator, so the folder must already end in one.
    const std::string path = task.folder + task.name;
    const bool folder = is_folder(path);
    task.file_id =
        folder ? service<qz_upload_folder_fn>(QZ_SLOT_UPLOAD_FOLDER)(
                     conn.get(), path.c_str(), task_progress, reinterpret_cast<intptr_t>(&ctx))
               : service<qz_upload_file_on_fn>(QZ_SLOT_UPLOAD_FILE_ON)(
                     conn.get(), path.c_str(), task_progress, reinterpret_cast<intptr_t>(&ctx));
    if (task.file_id == -1) {
        // The callback writes the reason under this mutex, so it is read under it too.
        std::lock_guard lock(ctx.mutex);
        post_failure(windows, task, reason_or(ctx, "上传没有完成"));
        return;
    }

    auto rows =
        slot_rows("select t.filesize, t.md5sum, t.filename from SYS_UPFILE t where t.id = :1",
                  {task.file_id}, conn.get());
    std::optional<int32_t> size;
    if (rows && !rows->empty() && (*rows)[0].size() >= 3) size = wire_size((*rows)[0][0]);
    if (!size) {
        post_failure(windows, task, platform::gbk("读不到上传的文件"));
        return;
    }
    // A size was read above, which proves that the first row exists and has its three columns.
    const std::string md5 = (*rows)[0][1];
    const std::string stored_name = (*rows)[0][2];

    int32_t sent_file_id = -1;
    int32_t r = service<qz_register_sent_file_fn>(QZ_SLOT_REGISTER_SENT_FILE)(
        conn.get(), self.division.c_str(), self.user_id, task.file_id, stored_name.c_str(),
        md5.c_str(), *size, task.remark.c_str(), 1, &sent_file_id, folder ? 1 : 0);
    // A result of 0 with the out value untouched means no answer came: nothing was registered.
    if (r != 0 || sent_file_id == -1) {
        post_failure(windows, task, platform::gbk("服务器没有登记文件"));
        return;
    }

    int32_t send_msg_id = -1;
    r = service<qz_deliver_file_offer_fn>(QZ_SLOT_DELIVER_FILE_OFFER)(
        conn.get(), task.peer.server_id, task.peer.division.c_str(), task.peer.user_id,
        task.peer.user_name.c_str(), self.server_id, self.division.c_str(), self.user_id,
        self.user_name.c_str(), task.file_id, self.server_id, stored_name.c_str(), md5.c_str(),
        *size, task.remark.c_str(), sent_file_id, &send_msg_id, folder ? 1 : 0);
    if (r != 0 || send_msg_id == -1) {
        post_failure(windows, task, platform::gbk("文件没有交给对方"));
        return;
    }

    // The offer carries the sender's server and the message id just assigned. offer_details
    // searches by such a pair, so the message can only be built after delivery has set
    // send_msg_id.
    const std::string offer =
        transfer::encode_offer_content({self.server_id, send_msg_id, stored_name, *size});
    wsclient::ChatMessage m = chat_message(task.peer, self, offer, 0);
    bool sent = false;
    // An exception and a false result are treated alike: both leave sent false and take the
    // failure path below.
    try {
        sent = transfer::send_chat_or_throw(wsclient::connection_of(conn.get()), m);
    } catch (const wsclient::QZException&) {
    }
    if (!sent) {
        post_failure(windows, task, platform::gbk("发送消息失败"));
        // Nothing may say the file was sent when its offer did not arrive.
        platform::MessageBox box;
        box.text = platform::gbk("发送消息失败！");
        box.caption = platform::gbk("提示");
        box.icon = platform::Icon::warning;
        box.over_main_window = true;
        platform::prompts().message_box(box);
        return;
    }
    post_status(windows, task, platform::gbk("上传完成"), true);
    // The echo holds the very bytes that were sent, so the sender's window decodes the same offer
    // as the receiver's.
    windows.chat->post(platform::msg_chat_message,
                       platform::make_payload(ChatEntry{self.user_name, offer, m.time, true}));
    if (windows.main) windows.main->post(platform::msg_files_changed, platform::make_payload(3));
}

void run_download(FileTask task, TaskWindows windows) {
    platform::StopScope::Enter in(windows.scope);
    bool ok = false;
    std::string why;
    {
        // The inner block frees the connection before the outcome is recorded and posted.
        SlotConnection conn(service<qz_open_server_for_file_fn>(QZ_SLOT_OPEN_SERVER_FOR_FILE)(
            task.sender_server, task.download_file_id, task.md5.c_str()));
        if (!conn.get()) {
            post_failure(windows, task, platform::gbk("未能从存放文件的服务器取得文件"));
            return;
        }
        CallbackContext ctx(&task, &windows);
        const auto user = reinterpret_cast<intptr_t>(&ctx);
        if (task.item_type != 0) {
            const std::string name =
                gbk_or_lossy(std::filesystem::path(task.name).filename().string());
            int32_t r = service<qz_download_folder_fn>(QZ_SLOT_DOWNLOAD_FOLDER)(
                conn.get(), task.download_file_id, task.folder.c_str(), name.c_str(), task_progress,
                user);
            std::lock_guard lock(ctx.mutex);
            // A result of 0 is not enough: no end report may have named a failure, and the folder
            // must really be on disk.
            ok = r == 0 && !ctx.failed && is_folder(task.name);
            if (!ok) why = reason_or(ctx, "下载没有完成");
        } else {
            // The file as slot 72 fetches it, and its bytes must be those the offer named.
            transfer::Progress progress(task_progress, user);
            try {
                transfer::download_offered_file_or_throw(wsclient::connection_of(conn.get()),
                                                         task.download_file_id, task.folder,
                                                         task.name, task.md5, progress);
                ok = true;
            } catch (const wsclient::QZException& e) {
                // The empty text gives task_progress nothing to show, so the line's last word is
                // left to post_failure below.
                progress.end("");
                why = wsclient::shown_form(e).text;
                // A cancelled download opens no error display, but its line still ends with the
                // failure text.
                if (e.code != wsclient::err_cancelled) wsclient::show(e);
            }
        }
    }
    if (ok) {
        // Runs only on success, so a failed download leaves the record's state as it was.
        service<qz_received_file_state_fn>(QZ_SLOT_RECEIVED_FILE_STATE)(nullptr, task.record_id, 2);
        post_status(windows, task, platform::gbk("下载完成"), true, task.name);
    } else {
        post_failure(windows, task, why);
    }
    if (windows.main) windows.main->post(platform::msg_files_changed, platform::make_payload(3));
}

// Despite its name this returns the del_flag text itself and leaves its meaning to the caller.
std::optional<std::string> offer_still_valid(int32_t sender_server, int32_t send_msg_id) {
    auto rows = slot_rows(
        " select del_flag from t_recv_files t where from_server_id = :1 and send_msg_id = :2 ",
        {sender_server, send_msg_id}, nullptr);
    if (!rows || rows->empty() || rows->front().empty()) return std::nullopt;
    return rows->front()[0];
}

// The columns are read by position, so the select list and the OfferRow fields must keep matching
// orders.
std::optional<OfferRow> offer_details(int32_t sender_server, int32_t send_msg_id) {
    auto rows = slot_rows(
        " select from_server_id, file_id, file_md5, file_name,del_flag, id, type from "
        "t_recv_files t where from_server_id = :1 and send_msg_id = :2 ",
        {sender_server, send_msg_id}, nullptr);
    if (!rows || rows->empty() || rows->front().size() < 7) return std::nullopt;
    const auto& r = rows->front();
    return OfferRow{number(r[0]), number(r[1]), r[2], r[3], r[4], number(r[5]), number(r[6])};
}

// Destroying a std::thread that is still joinable terminates the program, so each one is joined
// here, however long its work takes.
TaskThreads::~TaskThreads() {
    join(true);
}

// Ended threads are cleared first, so the list does not grow over a long conversation. running_
// has no lock: start, join and all_done must be called from one thread.
void TaskThreads::start(std::function<void()> work) {
    join(false);
    // The flag lives on the heap because running_ may move its elements while the thread still has
    // to write to it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    running_.push_back({std::thread([work = std::move(work), done] {
                            work();
                            done->store(true);
                        }),
                        done});
}

// True as well when no task was ever started.
bool TaskThreads::all_done() const {
    for (const auto& r : running_)
        if (!r.done->load()) return false;
    return true;
}

void TaskThreads::join(bool all) {
    for (auto it = running_.begin(); it != running_.end();) {
        // The flag is set as the thread's last act, so without all this join waits only for the
        // thread to exit.
        if (all || it->done->load()) {
            it->thread.join();
            it = running_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace shell
