/*
 * Delivers numbered messages with an owned payload to one handler. A posted message travels as a
 * custom Qt event and is unpacked in event(); a sent one calls the handler directly on the
 * object's own thread, and from elsewhere waits for it through call_on_ui.
 */
#include "platform/qt/window_messages.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include "platform/qt/ui_thread.h"

namespace platform::qt {
namespace {

struct MessageEvent : QEvent {
    MessageEvent(int m, std::unique_ptr<Payload> p, intptr_t l)
        : QEvent(static_cast<QEvent::Type>(WindowMessages::event_type())),
          msg(m),
          payload(std::move(p)),
          lparam(l) {}
    int msg;
    std::unique_ptr<Payload> payload;
    intptr_t lparam;
};

}  // namespace

int WindowMessages::event_type() {
    static const int type = QEvent::registerEventType();
    return type;
}

WindowMessages::WindowMessages(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {}

void WindowMessages::post(int msg, std::unique_ptr<Payload> payload, intptr_t lparam) {
    // postEvent takes the event; Qt deletes it (and the payload) if it is never delivered.
    QCoreApplication::postEvent(this, new MessageEvent(msg, std::move(payload), lparam));
}

intptr_t WindowMessages::send(int msg, std::unique_ptr<Payload> payload, intptr_t lparam) {
    if (QThread::currentThread() == thread()) return handler_(msg, std::move(payload), lparam);
    // std::function needs a copyable callable, which a lambda holding a unique_ptr is not. The
    // shared holder solves that, and a payload that is not delivered is freed with the last copy.
    auto shared = std::make_shared<std::unique_ptr<Payload>>(std::move(payload));
    return call_on_ui<intptr_t>(
        [this, msg, shared, lparam] { return handler_(msg, std::move(*shared), lparam); }, 0);
}

bool WindowMessages::event(QEvent* e) {
    if (e->type() != event_type()) return QObject::event(e);
    // The type check above is what permits this cast, as MessageEvent carries that registered
    // type.
    auto* m = static_cast<MessageEvent*>(e);
    handler_(m->msg, std::move(m->payload), m->lparam);
    return true;
}

}  // namespace platform::qt
