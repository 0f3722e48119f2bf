#include "ui/session_window.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "platform/text.h"
#include "shell/poller.h"
#include "ui/applications_page.h"
#include "wsclient/config_store.h"
#include "wsclient/messages.h"

namespace ui {
namespace {

QString q(std::string_view gbk_text) {
    return QString::fromStdString(platform::utf8_lossy(gbk_text));
}

// Gives an empty text both when there is no store yet and when the key is absent, so show_session
// can run at any time.
QString config_text(std::string_view key) {
    auto* c = wsclient::current_config();
    return c ? q(c->get(key, "")) : QString();
}

}  // namespace

SessionWindow::SessionWindow(std::function<void()> quit) : quit_(std::move(quit)) {
    setObjectName("session_window");
    setWindowTitle(QStringLiteral("qzclient"));
    auto* layout = new QVBoxLayout(this);
    who_ = new QLabel(this);
    who_->setObjectName("who");
    who_->setWordWrap(true);
    // Names and addresses come from the server: shown as they are, never as markup.
    who_->setTextFormat(Qt::PlainText);
    state_ = new QLabel(QStringLiteral("会话正常"), this);
    state_->setObjectName("state");
    state_->setTextFormat(Qt::PlainText);
    auto* note =
        new QLabel(QStringLiteral("主窗口尚未完成：此窗口显示登录信息和收到的通知。"), this);
    note->setWordWrap(true);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName("tabs");
    events_ = new QListWidget(tabs_);
    events_->setObjectName("events");
    tabs_->addTab(events_, QStringLiteral("通知"));
    auto* quit_button = new QPushButton(QStringLiteral("退出(&X)"), this);
    quit_button->setObjectName("quit");
    layout->addWidget(who_);
    layout->addWidget(state_);
    layout->addWidget(note);
    layout->addWidget(tabs_, 1);
    layout->addWidget(quit_button, 0, Qt::AlignRight);
    resize(360, 420);
    connect(quit_button, &QPushButton::clicked, this, [this] { quit_(); });

    // Created last because its callback reaches handle, which uses events_ and state_; both must
    // exist before a message can be delivered.
    messages_ = std::make_unique<platform::qt::WindowMessages>(
        [this](int msg, std::unique_ptr<platform::Payload> payload, intptr_t lparam) {
            return handle(msg, std::move(payload), lparam);
        },
        this);
}

SessionWindow::~SessionWindow() = default;

void SessionWindow::show_applications(std::vector<shell::AppEntry> apps) {
    // A second call replaces the page. removeTab only takes the page out of the tab bar and does
    // not destroy it, hence the delete.
    if (applications_) {
        tabs_->removeTab(tabs_->indexOf(applications_));
        delete applications_;
    }
    applications_ = new ApplicationsPage(std::move(apps), {}, tabs_);
    // addTab returns the new tab's index, so the applications come to the front at once.
    tabs_->setCurrentIndex(tabs_->addTab(applications_, QStringLiteral("应用")));
}

void SessionWindow::show_session() {
    // One arg call with four texts fills all the places in a single pass. Chained calls would also
    // replace a "%2" that happens to occur inside a user name.
    who_->setText(QStringLiteral("已登录：%1（%2）\n行政区划：%3\n服务器：%4")
                      .arg(config_text("user_name"), config_text("user_code"),
                           config_text("division_name"), config_text("workserver_name")));
}

void SessionWindow::add_event(const QString& text) {
    events_->addItem(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss  ")) + text);
    events_->scrollToBottom();
}

intptr_t SessionWindow::handle(int msg, std::unique_ptr<platform::Payload> payload, intptr_t) {
    // Noted before the switch, so numbers that handle otherwise ignores are in received() too.
    received_.push_back(msg);
    switch (msg) {
        case platform::msg_chat_message:
            // A missing payload or one of another type makes the cast null, and then no line is
            // added.
            if (auto* m = dynamic_cast<platform::PayloadOf<wsclient::ChatMessage>*>(payload.get()))
                add_event(QStringLiteral("收到 %1 的消息").arg(q(m->value.from_user_name)));
            break;
        case platform::msg_files_changed:
            add_event(QStringLiteral("文件列表有变化"));
            break;
        case platform::msg_open_file_manager:
            add_event(QStringLiteral("打开文件管理（功能模块尚未提供）"));
            break;
        case platform::msg_logged_in_elsewhere: {
            auto* where = dynamic_cast<platform::PayloadOf<std::string>*>(payload.get());
            // Without a usable payload the place stays empty but the end of the session is still
            // shown. Nothing here sets the label back to its first text.
            state_->setText(QStringLiteral("会话已结束：您的账号已在 %1 登录")
                                .arg(where ? q(where->value) : QString()));
            add_event(state_->text());
            break;
        }
        case platform::msg_forced_logout:
            state_->setText(QStringLiteral("会话已结束：您已被强制退出"));
            add_event(state_->text());
            break;
        case platform::msg_group_client_failed:
            add_event(QStringLiteral("群组服务未能启动"));
            break;
        case shell::msg_quit:
            quit_();
            break;
        default:
            break;
    }
    return 0;
}

void SessionWindow::closeEvent(QCloseEvent* e) {
    // The window refuses to close by itself; quit_ decides what happens next.
    e->ignore();
    quit_();
}

}  // namespace ui
