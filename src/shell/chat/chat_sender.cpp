#include "shell/chat/chat_sender.h"

#include "platform/prompts.h"
#include "platform/text.h"
#include "wsclient/config_store.h"
#include "wsclient/errors.h"
#include "wsclient/session.h"

namespace shell {

ChatSelf ChatSelf::from_session() {
    ChatSelf s;
    if (wsclient::ConfigStore* c = wsclient::current_config()) {
        s.server_id = c->get_int("workserver_id", -1);
        s.division = c->get("division", "");
        s.user_id = c->get_int("user_id", -1);
        s.user_name = c->get("user_name", "");
        s.user_code = c->get("user_code", "");
    }
    return s;
}

wsclient::ChatMessage chat_message(const transfer::Party& to, const ChatSelf& from,
                                   std::string content, int32_t time) {
    wsclient::ChatMessage m = transfer::chat_message_to(to, from.party(), std::move(content));
    m.time = time;
    return m;
}

std::string send_failed_text() {
    static const std::string s = platform::gbk("发送失败，请重试");
    return s;
}

ChatSendQueue::~ChatSendQueue() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ChatSendQueue::send(wsclient::ChatMessage m) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(m));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
}

void ChatSendQueue::drain() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

bool ChatSendQueue::idle() {
    std::lock_guard lock(mutex_);
    return queue_.empty() && !busy_;
}

void ChatSendQueue::run() {
    platform::StopScope::Enter in(scope_);
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        wsclient::ChatMessage m = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        bool sent = false;
        try {
            sent = transfer::send_chat_or_throw(nullptr, m);
        } catch (const wsclient::QZException&) {
        }
        if (!sent) {
            platform::MessageBox box;
            box.text = send_failed_text();
            box.caption = platform::gbk("错误");
            box.icon = platform::Icon::error;
            platform::prompts().message_box(box);
        }
        lock.lock();
        busy_ = false;
        cv_.notify_all();
    }
}

}  // namespace shell
