// What the group panel and pages show while their list loads: a busy bar standing for the
// animated picture, and the "重试" button after a failed load.
#pragma once

#include <QProgressBar>
#include <QPushButton>
#include <QRect>
#include <QString>
#include <functional>

namespace ui {

inline QProgressBar* loading_bar(QWidget* parent, int control_id, int width) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(QString::number(control_id));
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(width, 10);
    bar->setAccessibleName(QStringLiteral("正在加载"));
    return bar;
}

struct ListLoading {
    // Where a page's list is: loading, failed to load, or shown.
    enum State { loading = 1, failed = 2, shown_list = 3 };

    QProgressBar* bar = nullptr;
    QPushButton* retry = nullptr;
    int state = loading;

    void show(bool loading, bool failed) {
        bar->setVisible(loading);
        retry->setVisible(failed);
    }
    // The page's list stands in one state, the bar or the button in the others.
    void set(int s, QWidget* list) {
        state = s;
        list->setVisible(s == shown_list);
        show(s == loading, s == failed);
    }
    // Both in the middle of where the list stands.
    void centre_on(const QRect& area) {
        bar->move(area.center() - QPoint(bar->width() / 2, bar->height() / 2));
        QSize b = retry->sizeHint();
        retry->setGeometry(area.center().x() - b.width() / 2, area.center().y() - b.height() / 2,
                           b.width(), b.height());
    }
};

inline ListLoading list_loading(QWidget* page, int bar_id, int bar_width, int retry_id,
                                std::function<void()> on_retry) {
    ListLoading l;
    l.bar = loading_bar(page, bar_id, bar_width);
    l.retry = new QPushButton(QStringLiteral("重试"), page);
    l.retry->setObjectName(QString::number(retry_id));
    QObject::connect(l.retry, &QPushButton::clicked, page, std::move(on_retry));
    return l;
}

}  // namespace ui
