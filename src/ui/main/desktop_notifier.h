// Desktop notifications through the desktop's notification service on the session bus.
// Without a service (or without a bus) nothing is shown and nothing fails.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <functional>
#include <map>

namespace ui {

class DesktopNotifier : public QObject {
    Q_OBJECT

  public:
    explicit DesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(),
                             QObject* parent = nullptr);

    // Whether a notification service answers on the bus.
    bool available() const;
    // Shows summary and body; clicking the notification runs on_click. Never waits for the
    // service: the call goes out and its answer is taken when it comes.
    void notify(const QString& summary, const QString& body, std::function<void()> on_click);

  private slots:
    void action_invoked(uint id, const QString& action);
    void closed(uint id, uint reason);

  private:
    QDBusConnection bus_;
    std::map<uint, std::function<void()>> clicks_;
};

}  // namespace ui
