// MessageTarget for windows: post() from any thread queues a Qt event on the window's thread;
// send() runs the handler directly on that thread, or waits for it from another thread.
// The payload travels inside the event: a message that is never delivered (its receiver
// destroyed first) frees its payload with the event.
#pragma once

#include <QObject>
#include <functional>

#include "platform/messages.h"

namespace platform::qt {

class WindowMessages : public QObject, public MessageTarget {
  public:
    using Handler = std::function<intptr_t(int msg, std::unique_ptr<Payload>, intptr_t lparam)>;

    explicit WindowMessages(Handler handler, QObject* parent = nullptr);

    void post(int msg, std::unique_ptr<Payload> payload = nullptr, intptr_t lparam = 0) override;
    // From another thread: waits for the handler; answers 0 without delivering once the UI
    // thread is shutting down.
    intptr_t send(int msg, std::unique_ptr<Payload> payload = nullptr,
                  intptr_t lparam = 0) override;

    static int event_type();

  protected:
    bool event(QEvent* e) override;

  private:
    Handler handler_;
};

}  // namespace platform::qt
