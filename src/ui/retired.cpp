#include "ui/retired.h"

#include <QApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <vector>

namespace ui {
namespace {

struct Retired {
    std::unique_ptr<QWidget> window;
    std::function<bool()> finished;
};

std::vector<Retired>& retired() {
    static std::vector<Retired> list;
    return list;
}

bool modal_call_open() {
    return QApplication::activeModalWidget() || QApplication::activePopupWidget();
}

QTimer* sweeper();

void sweep() {
    if (modal_call_open()) return;
    // Taken out first: a window's destructor may retire another one.
    std::vector<Retired> done;
    auto& list = retired();
    for (auto it = list.begin(); it != list.end();) {
        if (!it->finished || it->finished()) {
            done.push_back(std::move(*it));
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    done.clear();
    if (retired().empty()) sweeper()->stop();
}

QTimer* sweeper() {
    static QPointer<QTimer> timer;
    if (!timer) {
        timer = new QTimer(QCoreApplication::instance());
        timer->setInterval(20);
        QObject::connect(timer, &QTimer::timeout, [] { sweep(); });
    }
    return timer;
}

}  // namespace

void retire(std::unique_ptr<QWidget> w, std::function<bool()> finished) {
    if (!w) return;
    w->hide();
    retired().push_back({std::move(w), std::move(finished)});
    if (QCoreApplication::instance()) sweeper()->start();
}

size_t retired_windows() {
    return retired().size();
}

void end_retired(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto all_finished = [] {
        for (auto& r : retired())
            if (r.finished && !r.finished()) return false;
        return true;
    };
    while (!all_finished() && std::chrono::steady_clock::now() < until) QThread::msleep(5);
    while (!retired().empty()) {
        std::vector<Retired> list;
        list.swap(retired());
        list.clear();
    }
}

}  // namespace ui
