// Messages from threads to windows.
//
// A thread never touches a window: it posts a numbered message to a MessageTarget. The
// payload object moves with the message and becomes the receiver's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

// Window message numbers shared by threads and windows.
enum Message : int {
    msg_tray_icon = 2024,
    msg_chat_message = 2026,
    msg_files_changed = 2027,
    msg_file_task_progress = 2028,
    msg_open_file_manager = 2029,
    msg_notice_text = 2030,
    msg_notice_slide = 2031,
    msg_logged_in_elsewhere = 2032,
    msg_forced_logout = 2033,
    msg_group_server_back = 2124,
    msg_group_server_silent = 2125,
    msg_group_client_failed = 2126,
    msg_group_address_stored = 2127,
    msg_group_login_done = 2128,
    msg_group_relogin = 2129,
    msg_group_notification = 2130,
    msg_group_list_loaded = 2131,
    msg_group_members_loaded = 2133,
    msg_group_files_loaded = 2135,
    msg_group_task_add = 2136,
    msg_group_task_texts = 2137,
    msg_group_task_ended = 2138,
    msg_group_download_done = 2139,
    msg_friend_dropped = 2140,
};

// Base of every payload; receivers downcast to the type the message number promises.
struct Payload {
    virtual ~Payload() = default;
};

// A payload holding one value.
template <class T>
struct PayloadOf : Payload {
    explicit PayloadOf(T v) : value(std::move(v)) {}
    T value;
};

template <class T>
std::unique_ptr<Payload> make_payload(T value) {
    return std::make_unique<PayloadOf<std::decay_t<T>>>(std::move(value));
}

class MessageTarget {
  public:
    virtual ~MessageTarget() = default;
    // Queues the message and returns at once; callable from any thread.
    virtual void post(int msg, std::unique_ptr<Payload> payload = nullptr, intptr_t lparam = 0) = 0;
    // Delivers the message and waits for the receiver's answer.
    virtual intptr_t send(int msg, std::unique_ptr<Payload> payload = nullptr,
                          intptr_t lparam = 0) = 0;
};

// A window as worker threads hold it: the window clears it when it goes away, and a post to
// a cleared handle frees its payload instead of reaching a window that no longer exists.
class GuardedTarget : public MessageTarget {
  public:
    explicit GuardedTarget(MessageTarget* target) : target_(target) {}
    void clear() {
        std::lock_guard lock(mutex_);
        target_ = nullptr;
    }
    void post(int msg, std::unique_ptr<Payload> payload = nullptr, intptr_t lparam = 0) override {
        std::lock_guard lock(mutex_);
        if (target_) target_->post(msg, std::move(payload), lparam);
    }
    // Posts instead of waiting: a worker that waited for a window while the window waits to
    // clear the handle would never wake. Answers 0.
    intptr_t send(int msg, std::unique_ptr<Payload> payload = nullptr,
                  intptr_t lparam = 0) override {
        post(msg, std::move(payload), lparam);
        return 0;
    }

  private:
    std::mutex mutex_;
    MessageTarget* target_;
};

// Keeps every message it receives, for tests. send() answers send_result.
class RecordingTarget : public MessageTarget {
  public:
    struct Received {
        int msg;
        std::unique_ptr<Payload> payload;
        intptr_t lparam;
        bool sent;
    };

    void post(int msg, std::unique_ptr<Payload> payload, intptr_t lparam) override {
        std::lock_guard lock(mutex_);
        received_.push_back({msg, std::move(payload), lparam, false});
    }
    intptr_t send(int msg, std::unique_ptr<Payload> payload, intptr_t lparam) override {
        std::lock_guard lock(mutex_);
        received_.push_back({msg, std::move(payload), lparam, true});
        return send_result;
    }
    // Takes everything received so far.
    std::vector<Received> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(received_, {});
    }

    intptr_t send_result = 0;

  private:
    std::mutex mutex_;
    std::vector<Received> received_;
};

}  // namespace platform
