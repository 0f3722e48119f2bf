// Widget tests: offscreen windows, recording prompts, a program folder of their own.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "peers.h"
#include "platform/messages.h"
#include "platform/text.h"
#include "program_folder_env.h"
#include "wsclient/messages.h"

namespace uitest {

class UiEnv : public testsupport::ProgramFolderEnv {
  protected:
    template <class W = QWidget>
    static W* control(QWidget* window, int id) {
        return window->findChild<W*>(QString::number(id));
    }
};

using testsupport::stored_form;

// Runs the event loop until done holds, for at most ms; whether it holds.
template <class F>
bool wait_until(F done, int ms = 20000) {
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Runs fn once, the next time a modal widget of type W is up: the caller's modal call is then
// running its nested loop.
template <class W>
inline void when_modal(std::function<void(W*)> fn) {
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer, fn = std::move(fn)] {
        auto* w = dynamic_cast<W*>(QApplication::activeModalWidget());
        if (!w) return;
        timer->stop();
        timer->deleteLater();
        fn(w);
    });
    timer->start(5);
}

inline void click(QMessageBox* box, QMessageBox::StandardButton b) {
    box->button(b)->click();
}

// Runs text on the work store of a demo peer, beside the running server.
inline void work_sql(const qztest::Peer& peer, const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((peer.data() / "work.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// A message to zhangsan (1001 of server 1, division 110000) from a user of the same division,
// as the polling thread hands it to the main window (2026).
inline std::unique_ptr<platform::Payload> message_to_zhangsan(int32_t from_user,
                                                              const char* from_name,
                                                              std::string content) {
    wsclient::ChatMessage m;
    m.from_server_id = 1;
    m.from_division = "110000";
    m.from_user_id = from_user;
    m.from_user_name = platform::gbk(from_name);
    m.to_server_id = 1;
    m.to_division = "110000";
    m.to_user_id = 1001;
    m.content = std::move(content);
    return platform::make_payload(std::move(m));
}

// Saves a picture of w for a person to look at.
inline void save_screenshot(QWidget* w, const char* name) {
    QDir().mkpath(QStringLiteral(QZ_SCREENSHOT_DIR));
    w->grab().save(QStringLiteral(QZ_SCREENSHOT_DIR "/") + QString::fromUtf8(name));
}

}  // namespace uitest
