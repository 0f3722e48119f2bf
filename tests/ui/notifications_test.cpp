// Desktop notifications for what arrives in a conversation that is not in front: a private
// session bus with a notification service of the test's own, the main window's texts and
// clicks, the unread mark of the tray, the setting that turns them off, and a desktop
// without the service.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QVariantMap>
#include <vector>

#include "fake_modules.h"
#include "main_window_parts.h"
#include "peers.h"
#include "shell/chat/chat_content.h"
#include "suite_peer.h"
#include "transfer/offers.h"
#include "transfer/services.h"
#include "ui/main/desktop_notifier.h"
#include "ui/main/main_window.h"
#include "ui_env.h"
#include "wsclient/messages.h"

using namespace uitest;
using platform::gbk;
using ui::MainWindow;

// The desktop's side, as a notification daemon answers.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public:
    // The parts of a Notify call that the tests check; the other arguments are dropped.
    struct Shown {
        QString summary, body;
        QStringList actions;
    };
    std::vector<Shown> shown;

  public slots:
    // Qt matches an incoming D-Bus call to a slot by its argument types, so the unnamed parameters
    // must stay even though they are unused. The id returned is the size after adding: the first
    // notification gets 1, the second 2, and click() uses these ids.
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap&, int) {
        shown.push_back({summary, body, actions});
        return uint(shown.size());
    }
};

namespace {

// The bus daemon is shared by the suite, while the service, the modules and the window are new for
// each test. Desktop and client use separate named connections, so their calls and signals travel
// over the bus as they would between two processes.
class Notifications : public qztest::SuitePeer<Notifications, UiEnv> {
  protected:
    static void SetUpTestSuite() {
        SuitePeer::SetUpTestSuite();
        bus_daemon = new QProcess;
        // Without forking, the daemon stays this process's child and can be killed at the end. It
        // prints its address on standard output, where the lines below read it.
        bus_daemon->start(QStringLiteral("dbus-daemon"),
                          {QStringLiteral("--session"), QStringLiteral("--nofork"),
                           QStringLiteral("--print-address=1")});
        // Waits at most ten seconds. If the daemon did not start, the line read is empty and SetUp
        // fails each test with a clear message.
        bus_daemon->waitForReadyRead(10000);
        address = QString::fromUtf8(bus_daemon->readLine()).trimmed();
    }
    static void TearDownTestSuite() {
        bus_daemon->kill();
        // The process has to be over before its QProcess is deleted.
        bus_daemon->waitForFinished();
        delete bus_daemon;
        SuitePeer::TearDownTestSuite();
    }
    void SetUp() override {
        UiEnv::SetUp();
        ASSERT_FALSE(address.isEmpty()) << "no dbus-daemon";
        transfer::install_services();
        open_session_as(*peer, "zhangsan");
        config().set("ServerInfo@div", config().get("division", ""));
    }
    void TearDown() override {
        // The window goes before the connection it uses. Both names are then dropped because
        // connectToBus returns an existing connection of the same name, which would carry over
        // into the next test.
        window.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("desktop"));
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        UiEnv::TearDown();
    }
    // The desktop's connection, with the service on it.
    QDBusConnection desktop() {
        QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("desktop"));
        // The object is registered before the service name, so whoever sees the name can already
        // call it.
        EXPECT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                       QDBusConnection::ExportAllSlots));
        EXPECT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
        return bus;
    }
    MainWindow& open() {
        MainWindow::Parts parts = test_window_parts(modules);
        parts.notification_bus = QDBusConnection::connectToBus(address, QStringLiteral("client"));
        window = std::make_unique<MainWindow>(std::move(parts));
        return *window;
    }
    // What 李四 sends, as the polling thread posts it.
    void from_li(const std::string& content) {
        // Only queues the message; the window handles it when events run, so callers wait for the
        // effect.
        window->messages().post(platform::msg_chat_message,
                                message_to_zhangsan(1002, "李四", content));
    }
    void click(QDBusConnection& bus, uint id) {
        // The signal carries the notification's id and the key of the chosen action, here
        // "default", the key the first test looks for among the offered actions.
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
        signal << id << QStringLiteral("default");
        bus.send(signal);
    }

    static inline QProcess* bus_daemon = nullptr;
    static inline QString address;
    // Service and modules are declared before the window and so outlive it.
    FakeNotifications service;
    qztest::FakeModules modules;
    std::unique_ptr<MainWindow> window;
};

TEST_F(Notifications, WhatArrivesUnseenIsAnnouncedMarkedUnreadAndAClickOpensTheConversation) {
    QDBusConnection bus = desktop();
    MainWindow& w = open();
    // The text has two lines, and the notification is expected to show only the first.
    from_li(shell::encode_text_content(15, 0, gbk("预算表改好了\r\n请看第二页"), {}));
    ASSERT_TRUE(wait_until([&] { return !service.shown.empty(); }));
    EXPECT_EQ(service.shown[0].summary, QStringLiteral("李四"));
    EXPECT_EQ(service.shown[0].body, QStringLiteral("预算表改好了"));
    EXPECT_TRUE(service.shown[0].actions.contains(QStringLiteral("default")));
    EXPECT_TRUE(w.has_unread());
    EXPECT_TRUE(w.tray()->toolTip().contains(QStringLiteral("未读")));

    transfer::OfferContent offer;
    offer.file_name = gbk("预算.xls");
    offer.file_server = 1;
    // An offer is announced by a fixed phrase followed by the file name, not by its encoded
    // content.
    from_li(transfer::encode_offer_content(offer));
    ASSERT_TRUE(wait_until([&] { return service.shown.size() == 2; }));
    EXPECT_EQ(service.shown[1].body, QStringLiteral("发来文件：预算.xls"));

    // A click on the notification brings the conversation to the front; seen, it is read.
    shell::Friend* li = w.book().find(1, "110000", 1002);
    ASSERT_TRUE(li);
    ui::ChatWindowSeam* chat = w.chat_window(li);
    ASSERT_TRUE(chat);
    // The arriving message has already created the conversation window, but minimized, so it
    // counts as unseen.
    EXPECT_TRUE(chat->isMinimized());
    click(bus, 1);
    ASSERT_TRUE(wait_until([&] { return !chat->isMinimized(); }));
    EXPECT_TRUE(chat->isVisible());
    // Sent by hand, so the check does not depend on the window system really activating the
    // window. sendEvent returns after handling, so the unread mark can be checked right away.
    QEvent activated(QEvent::WindowActivate);
    QApplication::sendEvent(chat, &activated);
    EXPECT_FALSE(w.has_unread());
    EXPECT_FALSE(w.tray()->toolTip().contains(QStringLiteral("未读")));
}

TEST_F(Notifications, TurnedOffInTheOptionsOrWithoutAServiceNothingIsShownAndNothingFails) {
    // The option's key begins with the login name of the session; it is set before the window
    // opens.
    config().set(std::string("zhangsan") + QZ_OPTION_NOTIFY, "0");
    QDBusConnection bus = desktop();
    MainWindow& w = open();
    from_li(shell::encode_text_content(15, 0, gbk("你好"), {}));
    // The unread mark does not depend on the option, so it shows that the message was handled.
    // Only then does an empty list mean something; the next line lets a stray Notify call still
    // come in.
    ASSERT_TRUE(wait_until([&] { return w.has_unread(); }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_TRUE(service.shown.empty());
    window.reset();
    // The service goes away.
    EXPECT_TRUE(bus.unregisterService(QStringLiteral("org.freedesktop.Notifications")));
    bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));

    // A desktop without the service: the window goes on as before.
    config().set(std::string("zhangsan") + QZ_OPTION_NOTIFY, "1");
    // The name "client" is still connected from the first window, so this is the same connection:
    // the bus answers, but nobody owns the notification name.
    ui::DesktopNotifier none(QDBusConnection::connectToBus(address, QStringLiteral("client")));
    EXPECT_FALSE(none.available());
    none.notify(QStringLiteral("李四"), QStringLiteral("你好"), [] {});
    MainWindow& again = open();
    from_li(shell::encode_text_content(15, 0, gbk("在吗"), {}));
    EXPECT_TRUE(wait_until([&] { return again.has_unread(); }));
    // Covers both halves of the test: the option turned off, and the option on without a service.
    EXPECT_TRUE(service.shown.empty());
}

}  // namespace

#include "notifications_test.moc"
