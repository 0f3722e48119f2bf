#include "ui/update/about_box.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "platform/text.h"
#include "shell/update/self_update.h"

namespace ui {

AboutBox::AboutBox(QWidget* parent) : QDialog(parent) {
    setObjectName("100");
    setWindowTitle(QStringLiteral("关于 飞梭平台"));
    auto* icon = new QLabel(this);
    icon->setObjectName(QString::number(icon_control));
    int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(size, size));
    version_ = new QLabel(QStringLiteral("飞梭平台标准版本"), this);
    version_->setObjectName(QString::number(version_text));
    version_->setTextFormat(Qt::PlainText);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QString::number(ok_button));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addWidget(version_, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(buttons);
    setMinimumWidth(300);

    if (auto line = shell::about_version_text())
        version_->setText(QString::fromStdString(platform::utf8_lossy(*line)));
}

}  // namespace ui
