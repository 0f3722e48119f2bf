#include "shell/poller.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/text.h"
#include "sdk/qzmodule.h"
#include "shell/notice/notice_text.h"
#include "wsclient/config_store.h"
#include "wsclient/connection.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/query.h"
#include "wsclient/services.h"

namespace shell {
namespace {

// Written by the polling thread and read through server_time() from other threads, hence atomic.
// It keeps the last value after a poller ends.
std::atomic<int32_t> last_server_time{0};

wsclient::ConfigStore& config() {
    wsclient::ConfigStore* c = wsclient::current_config();
    // Throwing here lets run() handle a missing store like every other fatal error of the thread.
    if (!c) throw wsclient::QZException(wsclient::err_null_pointer);
    return *c;
}

// "getmsgtime" in seconds, set by the server; a value that is no positive number counts as
// absent, since it would poll without pause.
int poll_interval(const wsclient::ConfigStore& store) {
    const int v = store.get_int("getmsgtime", 2);
    return v > 0 ? v : 2;
}

constexpr int receive_timeout_ms = 300000;

void set_receive_timeout(int socket) {
    // Split into whole seconds and microseconds: 300000 ms becomes 300 s and 0 us.
    timeval tv{receive_timeout_ms / 1000, (receive_timeout_ms % 1000) * 1000};
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        throw wsclient::QZException(0, "setsockopt failed");
}

// Releases a result set whatever way the scope ends.
struct ResultGuard {
    int32_t handle;
    ~ResultGuard() { wsclient::query_tables().results.release(handle); }
};

// Returns a result handle that the caller must release, which new_file does with ResultGuard.
// Binding positions count from 0 in list order, so the first value fills :1.
int32_t run_query(std::string_view sql, std::string_view division,
                  std::initializer_list<wsclient::BindValue> binds) {
    int32_t st = wsclient::prepare(wsclient::join_scope("000", "0000"), division, sql);
    int32_t position = 0;
    try {
        for (const auto& b : binds) wsclient::bind(st, position++, b);
    } catch (...) {
        // A failed bind would otherwise leave the prepared statement in the table, as nobody else
        // knows its handle.
        wsclient::query_tables().statements.release(st);
        throw;
    }
    return wsclient::execute_query(st, nullptr);
}

}  // namespace

int32_t server_time() {
    return last_server_time.load();
}

Poller::Poller(wsclient::WorkConnection& session, PollWindows windows, platform::Clock& clock)
    : session_(session), windows_(std::move(windows)), clock_(clock) {}

Poller::~Poller() {
    stop();
}

void Poller::start(Kind kind) {
    stop();
    stop_ = false;
    finished_ = false;
    scope_ = std::make_shared<platform::StopScope>();
    thread_ = std::thread([this, kind, scope = scope_] {
        platform::StopScope::Enter in(scope);
        run(kind);
    });
}

void Poller::stop(const std::function<void()>& pump) {
    stop_ = true;
    if (!thread_.joinable()) return;
    if (!finished_) {
        int s = session_.socket_handle();
        if (s >= 0) ::shutdown(s, SHUT_RDWR);
    }
    scope_->stop();
    std::unique_lock lock(mutex_);
    while (!finished_) {
        if (pump) {
            lock.unlock();
            pump();
            lock.lock();
        }
        finished_cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    lock.unlock();
    // The pump may have run a stop of its own that joined already.
    if (thread_.joinable()) thread_.join();
}

void Poller::wait_finished() {
    std::unique_lock lock(mutex_);
    finished_cv_.wait(lock, [&] { return finished_.load(); });
}

void Poller::post_quit() {
    if (windows_.main_window) windows_.main_window->post(msg_quit);
}

void Poller::run(Kind kind) {
    try {
        if (kind == Kind::poll)
            poll_loop();
        else
            keep_alive_loop();
    } catch (const wsclient::QZException& e) {
        // A stop shuts the socket down under the thread: that is no error to show.
        if (!stop_) {
            // Background work stops before the error is shown, and the quit message is posted only
            // after show() returns.
            if (kind == Kind::poll && windows_.stop_background) windows_.stop_background();
            wsclient::show(e);
            post_quit();
        }
    } catch (const platform::TextError&) {
        // A failed text conversion ends the session without an error box.
        if (!stop_) post_quit();
    }
    {
        // Setting the flag under the mutex keeps a waiter from testing it, missing the
        // notification and then sleeping on.
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    finished_cv_.notify_all();
}

void Poller::poll_loop() {
    set_receive_timeout(session_.socket_of());
    wsclient::ConfigStore& store = config();
    int32_t user_id = store.get_int("user_id", -1);
    // Without a stored user_id there is nobody to poll for, so the session is ended.
    if (user_id == -1) {
        post_quit();
        return;
    }
    auto stream =
        std::make_unique<wsclient::FrameStream>(session_.socket_of(), wsclient::max_trans_bytes());
    std::string division = store.get("ServerInfo@div", "");
    const int interval = poll_interval(store);
    // Only empty replies move this time. Starting from 0, the first poll goes out as soon as the
    // clock reads at least interval.
    int64_t last_empty_poll = 0;
    while (!stop_) {
        // With interval 2 and an empty reply at second 100, the loop sleeps through second 101 and
        // polls at 102. The 20 ms naps also let it notice stop_ soon.
        if (clock_.now_seconds() - last_empty_poll < interval) {
            clock_.sleep_ms(20);
            continue;
        }
        wsclient::PollReply reply = wsclient::poll(*stream, division, user_id);
        last_server_time = reply.server_time;
        if (reply.count == 0) {
            last_empty_poll = clock_.now_seconds();
            continue;
        }
        // Something was waiting: ask again at once until the queue is empty.
        handle(reply);
    }
}

void Poller::keep_alive_loop() {
    set_receive_timeout(session_.socket_of());
    wsclient::ConfigStore& store = config();
    if (store.get_int("user_id", -1) == -1) {
        post_quit();
        return;
    }
    wsclient::FrameStream stream(session_.socket_of(), wsclient::max_trans_bytes());
    const int interval = poll_interval(store);
    // Dated back by one interval so that the first exchange happens at once.
    int64_t last_exchange = clock_.now_seconds() - interval;
    while (!stop_) {
        if (clock_.now_seconds() - last_exchange < interval) {
            clock_.sleep_ms(20);
            continue;
        }
        if (wsclient::keep_alive(stream) == 1) last_exchange = clock_.now_seconds();
    }
}

void Poller::handle(wsclient::PollReply& reply) {
    // The alternatives are tested one by one and their text is moved out, so the reply must not be
    // used afterwards. A kind of notice without a branch here is ignored.
    auto& n = reply.notice;
    if (auto* chat = std::get_if<wsclient::ChatMessage>(&n)) {
        if (windows_.main_window)
            windows_.main_window->post(platform::msg_chat_message,
                                       platform::make_payload(std::move(*chat)));
    } else if (auto* p = std::get_if<wsclient::PresenceNotice>(&n)) {
        if (windows_.presence) windows_.presence(*p);
    } else if (std::holds_alternative<wsclient::OneValue>(n) ||
               std::holds_alternative<wsclient::TaggedPair>(n)) {
        if (windows_.main_window)
            windows_.main_window->post(platform::msg_files_changed, platform::make_payload(2));
    } else if (auto* f = std::get_if<wsclient::NewFileNotice>(&n)) {
        new_file(*f);
    } else if (auto* e = std::get_if<wsclient::LoggedInElsewhere>(&n)) {
        if (windows_.main_window)
            windows_.main_window->post(platform::msg_logged_in_elsewhere,
                                       platform::make_payload(std::move(e->where)));
        // Ends poll_loop after this reply. As the stop flag is set, run() also shows no later
        // error, and the window's reaction rests on the posted message alone.
        stop_ = true;
    } else if (std::holds_alternative<wsclient::ForcedLogout>(n)) {
        if (windows_.main_window) windows_.main_window->post(platform::msg_forced_logout);
        stop_ = true;
    }
}

void Poller::new_file(const wsclient::NewFileNotice& n) {
    int32_t handle;
    try {
        handle = run_query(
            "select id from t_recv_files t where send_msg_id = :1 and from_server_id = :2 and "
            "del_flag = 0",
            "",
            {wsclient::BindValue::of_int(n.send_msg_id),
             wsclient::BindValue::of_int(n.from_server_id)});
    } catch (const wsclient::QZException&) {
        // Whatever the database reported, the caller sees the file-info error; it leaves through
        // handle() and ends the polling thread.
        throw wsclient::QZException(wsclient::err_file_info);
    }
    int32_t record_id;
    {
        // The guard has its own block, so this result is released before the next query runs.
        ResultGuard guard{handle};
        const wsclient::ResultSet& rows = wsclient::result_set(handle);
        // Without exactly one live record for this message, nothing is marked and no notice
        // appears.
        if (rows.rows != 1) return;
        record_id = std::atoi(rows.cell(0, 0).c_str());
    }
    auto mark = reinterpret_cast<qz_received_file_state_fn>(
        wsclient::get_service(QZ_SLOT_RECEIVED_FILE_STATE));
    mark(nullptr, record_id, 1);

    std::string sender = n.from_user_name;
    try {
        int32_t remark = run_query(
            "select   t.friend_remark  from T_FRIEND t where t.user_id = :1 and t.div_id = :2 "
            "and t.friend_server_id  = :3 and t.friend_div_id = :4 and t.friend_user_id = :5",
            "",
            {wsclient::BindValue::of_int(n.to_user_id),
             wsclient::BindValue::of_text(n.to_division.data(),
                                          static_cast<int32_t>(n.to_division.size())),
             wsclient::BindValue::of_int(n.from_server_id),
             wsclient::BindValue::of_text(n.from_division.data(),
                                          static_cast<int32_t>(n.from_division.size())),
             wsclient::BindValue::of_int(n.from_user_id)});
        ResultGuard guard{remark};
        const wsclient::ResultSet& rows = wsclient::result_set(remark);
        // An empty remark does not replace the name, so the notice always keeps the server's name
        // as fallback.
        if (rows.rows > 0 && rows.columns > 0 && !rows.cell(0, 0).empty()) sender = rows.cell(0, 0);
    } catch (const wsclient::QZException&) {
        // Without the remark the notice names the sender as the server did.
    }

    if (windows_.main_window)
        windows_.main_window->post(platform::msg_files_changed, platform::make_payload(2));
    std::string text = new_file_notice_text(
        {sender, n.file_name, n.file_size, static_cast<std::time_t>(n.time), n.remark});
    // The notice is on unless the setting is 0; the file list has been told to refresh either way.
    if (config().get_int("Config@tooltip", 1) != 0 && windows_.notice_window) {
        // The text is posted ahead of the slide message, so the window has it before it starts to
        // move.
        windows_.notice_window->post(platform::msg_notice_text, platform::make_payload(text),
                                     notice_new_file);
        windows_.notice_window->post(platform::msg_notice_slide);
    }
}

}  // namespace shell
