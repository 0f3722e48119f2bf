// The busy bar the group panel and pages show while their list loads; it stands for the
// animated picture.
#pragma once

#include <QProgressBar>
#include <QString>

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

}  // namespace ui
