// A window's side of its self-deleting group threads. Such a thread owns itself, so the
// window keeps no pointer to it; it keeps a link instead. The thread posts through the link,
// and the window closes the link when it goes: from then on nothing reaches the window, and
// the thread still running is told to stop.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/messages.h"
#include "qzrt/threads.h"

namespace group {

class ThreadLink : public platform::MessageTarget {
  public:
    explicit ThreadLink(platform::MessageTarget* window) : window_(window) {}

    void post(int msg, std::unique_ptr<platform::Payload> payload, intptr_t lparam) override;
    // The group threads only post; a send would hold the link while the window answers.
    intptr_t send(int msg, std::unique_ptr<platform::Payload> payload, intptr_t lparam) override;

    // Drops every later message, stops the linked thread and waits up to wait_ms for it to
    // be gone. False when it is still running then (it ends by itself, unheard).
    bool close(int wait_ms);

    // The thread's side, from its constructor and destructor.
    void attach(qzrt::IThread* thread);
    void detach(qzrt::IThread* thread);

  private:
    std::mutex mutex_;
    std::condition_variable gone_;
    platform::MessageTarget* window_;
    qzrt::IThread* thread_ = nullptr;
};

// A group thread that posts through a link: Linked<GetGroupAddrTh>(link).
template <class Thread>
class Linked final : public Thread {
  public:
    template <class... Args>
    explicit Linked(std::shared_ptr<ThreadLink> link, Args&&... args)
        : Thread(link.get(), std::forward<Args>(args)...), link_(std::move(link)) {
        link_->attach(this);
    }
    // Runs before the thread's own destructor, so the window can still stop it up to here.
    ~Linked() override { link_->detach(this); }

  private:
    std::shared_ptr<ThreadLink> link_;
};

}  // namespace group
