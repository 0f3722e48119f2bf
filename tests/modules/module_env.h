// Around the built-in modules in tests: acting on the windows they open, and a demo work
// server whose seeded modules the real host downloads, checks and loads.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "peers.h"
#include "shell/modules/module_host.h"
#include "ui_env.h"

namespace modtest {

// Acts on the next modal window to show (other than not_this) once it is up; a window that
// never comes is a failure after ten seconds. The module's window is the loaded library's:
// tests reach it through its widgets and signals only (this program's copy of a module's
// code has no host services).
inline void when_window(std::function<void(QWidget*)> act, QWidget* not_this = nullptr) {
    auto* timer = new QTimer(qApp);
    auto waited = std::make_shared<int>(0);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act, not_this, waited] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || w == not_this || !w->isVisible()) {
            if (++*waited > 1000) {
                timer->stop();
                timer->deleteLater();
                ADD_FAILURE() << "no window came";
            }
            return;
        }
        timer->stop();
        timer->deleteLater();
        act(w);
    });
    timer->start();
}

template <class W = QWidget>
W* child(QWidget* window, const char* name) {
    W* w = window->findChild<W*>(QString::fromUtf8(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}
inline void click(QWidget* window, const char* name) {
    if (auto* b = child<QPushButton>(window, name)) b->click();
}
inline void type(QWidget* window, const char* name, const char* utf8) {
    if (auto* e = child<QLineEdit>(window, name)) e->setText(QString::fromUtf8(utf8));
}
// Clicks a button of the message box that shows next (the one reading utf8_button, else the
// first), noting its text.
inline void answer_box(QWidget* over, QString* text, const char* utf8_button = nullptr) {
    when_window(
        [text, utf8_button](QWidget* box) {
            if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
                *text = label->text();
            for (auto* b : box->findChildren<QPushButton*>()) {
                if (utf8_button && b->text() != QString::fromUtf8(utf8_button)) continue;
                b->click();
                return;
            }
        },
        over);
}

// A demo work server and zhangsan's session with a module host.
class HostedModuleTest : public uitest::UiEnv {
  protected:
    void SetUp() override;
    void TearDown() override;
    shell::ModuleHost& host() { return *shell::module_host(); }
    // Whether the module's library came into the program folder from the server.
    bool downloaded(const char* filename) {
        return std::filesystem::exists(std::filesystem::path(dir) / filename);
    }
    // Set before SetUp: a directory and a second work server beside the own (server 1).
    bool network = false;
    std::unique_ptr<qztest::Peer> peer;
    qztest::Network net;
};

}  // namespace modtest
