/*
 * Shows one picture in a scrolling top-level window and writes it to disk as PNG on request. The
 * constructor builds the widgets and connects the button to save(), which asks the chooser for a
 * path and writes the full-size image, whatever the window's own size.
 */
#include "ui/chat/picture_viewer.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include "platform/prompts.h"
#include "platform/text.h"

namespace ui {

PictureViewer::PictureViewer(QImage image, Chooser choose, QWidget* parent)
    : QWidget(parent, Qt::Window), image_(std::move(image)), choose_(std::move(choose)) {
    setObjectName(QStringLiteral("picture_viewer"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("图片 %1 × %2").arg(image_.width()).arg(image_.height()));
    auto* picture = new QLabel;
    picture->setPixmap(QPixmap::fromImage(image_));
    auto* area = new QScrollArea;
    area->setWidget(picture);
    area->setAlignment(Qt::AlignCenter);
    auto* save_b = new QPushButton(QStringLiteral("另存为..."));
    save_b->setObjectName(QString::number(save_button));
    connect(save_b, &QPushButton::clicked, this, &PictureViewer::save);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(save_b);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(area);
    layout->addLayout(buttons);
    // Full size where the screen has room, else as much of it as fits.
    QSize room(1024, 768);
    if (QScreen* s = QGuiApplication::primaryScreen()) room = s->availableSize() * 9 / 10;
    // The margins make room for the frame and the button row: a 400 × 300 picture asks for 460 ×
    // 400, and a larger wish is cut to room and scrolls.
    resize(image_.size().grownBy(QMargins(30, 30, 30, 70)).boundedTo(room));
}

void PictureViewer::save() {
    // The chooser may serve events while it asks, and closing the viewer deletes it, so no member
    // is touched before self is checked.
    QPointer<PictureViewer> self(this);
    QString path = choose_ ? choose_(this) : QString();
    if (!self || path.isEmpty()) return;
    // The data is PNG whatever the name says: "a.jpg" becomes "a.jpg.png", "a.PNG" stays.
    if (!path.endsWith(QStringLiteral(".png"), Qt::CaseInsensitive)) path += QStringLiteral(".png");
    if (image_.save(path, "PNG")) return;
    platform::prompts().message_box({platform::gbk("图片没有保存：无法写入这个文件。"),
                                     platform::gbk("提示"), platform::Icon::warning});
}

}  // namespace ui
