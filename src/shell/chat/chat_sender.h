// Sending a conversation's messages: one queue per window, so that messages keep their order,
// each message on a connection of its own, off the user-interface thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/stop_scope.h"
#include "transfer/offers.h"
#include "wsclient/messages.h"

namespace shell {

// Who is logged in, as chat messages and offers name the sender (from the session values).
struct ChatSelf {
    int32_t server_id = -1;
    std::string division;
    int32_t user_id = -1;
    std::string user_name;
    std::string user_code;

    static ChatSelf from_session();
    transfer::Party party() const { return {server_id, division, user_id, user_name}; }
};

// The chat message fields 1 to 10 as a window fills them: time is the last server time the
// polling received.
wsclient::ChatMessage chat_message(const transfer::Party& to, const ChatSelf& from,
                                   std::string content, int32_t time);

// "发送失败，请重试"
std::string send_failed_text();

class ChatSendQueue {
  public:
    // The sends run in scope: once it stops, what is left fails at once.
    explicit ChatSendQueue(std::shared_ptr<platform::StopScope> scope = nullptr)
        : scope_(std::move(scope)) {}
    ~ChatSendQueue();  // tries what is queued, then ends
    ChatSendQueue(const ChatSendQueue&) = delete;
    ChatSendQueue& operator=(const ChatSendQueue&) = delete;

    // Queues m; a message the server does not accept shows "发送失败，请重试" (caption "错误").
    void send(wsclient::ChatMessage m);
    // Waits until everything queued so far has been tried (tests, closing).
    void drain();
    // Nothing queued or being sent.
    bool idle();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<wsclient::ChatMessage> queue_;
    bool busy_ = false;
    bool stop_ = false;
    std::shared_ptr<platform::StopScope> scope_;
    std::thread thread_;
};

}  // namespace shell
