#include "ui/main/desktop_notifier.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace ui {
namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

DesktopNotifier::DesktopNotifier(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
    if (!bus_.isConnected()) return;
    bus_.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                 SLOT(action_invoked(uint, QString)));
    bus_.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                 SLOT(closed(uint, uint)));
}

bool DesktopNotifier::available() const {
    return bus_.isConnected() && bus_.interface() &&
           bus_.interface()->isServiceRegistered(service).value();
}

void DesktopNotifier::notify(const QString& summary, const QString& body,
                             std::function<void()> on_click) {
    if (!available()) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    // "default" is the action a click on the notification itself invokes.
    call << QStringLiteral("qzclient") << uint(0) << QStringLiteral("mail-message-new") << summary
         << body << QStringList{QStringLiteral("default"), QStringLiteral("打开")} << QVariantMap{}
         << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, on_click = std::move(on_click)] {
                QDBusPendingReply<uint> reply = *watcher;
                if (!reply.isError()) clicks_[reply.value()] = on_click;
                watcher->deleteLater();
            });
}

void DesktopNotifier::action_invoked(uint id, const QString& action) {
    auto it = clicks_.find(id);
    if (it == clicks_.end() || action != QStringLiteral("default")) return;
    // Taken out first: the click may close this notifier's window.
    std::function<void()> click = std::move(it->second);
    clicks_.erase(it);
    if (click) click();
}

void DesktopNotifier::closed(uint id, uint) {
    clicks_.erase(id);
}

}  // namespace ui
