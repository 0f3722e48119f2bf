// Widget tests: offscreen windows, recording prompts, a program folder of their own.
#pragma once

#include <gtest/gtest.h>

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

#include "platform/text.h"
#include "program_folder_env.h"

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

// Saves a picture of w for a person to look at.
inline void save_screenshot(QWidget* w, const char* name) {
    QDir().mkpath(QStringLiteral(QZ_SCREENSHOT_DIR));
    w->grab().save(QStringLiteral(QZ_SCREENSHOT_DIR "/") + QString::fromUtf8(name));
}

}  // namespace uitest
