/*
 * Grabs the primary screen, lets the user drag out a part of it and returns that part as a bitmap
 * block. run takes the grab before it creates the dialog, so the dialog is not in its own picture.
 * GrabDialog shows the frozen image and uses selection both for the visible band and for the final
 * cut; a release with a usable rectangle stores the part and accepts. to_bitmap then copies it
 * into memory the caller takes over.
 */
#include "screen_grab.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRubberBand>
#include <QScreen>
#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace screenshot {

// The corners may come in any order. A QRect made from two points includes both, so a click at
// (10, 10) is 1 x 1 and comes back empty, while a drag to (11, 11) is 2 x 2 and counts.
QRect selection(QPoint from, QPoint to, const QRect& bounds) {
    QRect r = QRect(QPoint(std::min(from.x(), to.x()), std::min(from.y(), to.y())),
                    QPoint(std::max(from.x(), to.x()), std::max(from.y(), to.y())))
                  .intersected(bounds);
    return r.width() > 1 && r.height() > 1 ? r : QRect();
}

qz_bitmap* to_bitmap(const QImage& image) {
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) return nullptr;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    // Rows are packed without padding: 100 x 50 pixels give 400 bytes a row and 20000 in all. They
    // are copied one at a time because QImage sets its own row length.
    const size_t line = static_cast<size_t>(argb.width()) * 4;
    const size_t pixels = line * static_cast<size_t>(argb.height());
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(qz_bitmap) + pixels));
    if (!block) return nullptr;
    auto* bitmap = reinterpret_cast<qz_bitmap*>(block);
    unsigned char* out = block + sizeof(qz_bitmap);
    // Format_ARGB32 holds each pixel as 0xAARRGGBB: B, G, R, A in memory on this platform.
    for (int y = 0; y < argb.height(); ++y)
        std::memcpy(out + line * y, argb.constScanLine(y), line);
    bitmap->width = argb.width();
    bitmap->height = argb.height();
    bitmap->bytes_per_line = static_cast<int32_t>(line);
    bitmap->reserved_ = 0;
    // Points into the same block, so the pixels live exactly as long as the record.
    bitmap->pixels = out;
    return bitmap;
}

GrabDialog::GrabDialog(QImage screen, QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      screen_(std::move(screen)) {
    setObjectName(QStringLiteral("screenshot"));
    setAccessibleName(QString::fromUtf8("截图：拖动鼠标选择区域，按 Esc 取消"));
    setCursor(Qt::CrossCursor);
    band_ = new QRubberBand(QRubberBand::Rectangle, this);
    resize(screen_.size());
}

void GrabDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawImage(0, 0, screen_);
    // Only the display is dimmed; screen_ stays as grabbed, and so does the part cut from it.
    p.fillRect(rect(), QColor(0, 0, 0, 60));
    QFont f = font();
    f.setPointSize(12);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(rect().adjusted(0, 12, 0, 0), Qt::AlignHCenter | Qt::AlignTop,
               QString::fromUtf8("拖动鼠标选择截图区域，按 Esc 键取消"));
}

void GrabDialog::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::RightButton) return reject();
    if (e->button() != Qt::LeftButton) return;
    from_ = e->position().toPoint();
    dragging_ = true;
    band_->setGeometry(QRect(from_, QSize()));
    band_->show();
}

void GrabDialog::mouseMoveEvent(QMouseEvent* e) {
    if (dragging_) band_->setGeometry(selection(from_, e->position().toPoint(), rect()));
}

void GrabDialog::mouseReleaseEvent(QMouseEvent* e) {
    if (!dragging_ || e->button() != Qt::LeftButton) return;
    dragging_ = false;
    band_->hide();
    // Bounded by the image, not the widget, so the copy holds only grabbed pixels.
    const QRect r = selection(from_, e->position().toPoint(), screen_.rect());
    if (r.isEmpty()) return;  // a click chooses nothing: choose again or press Esc
    chosen_ = screen_.copy(r);
    accept();
}

int32_t run(intptr_t, intptr_t handle) {
    if (!handle) return -1;
    auto** out = reinterpret_cast<qz_bitmap**>(handle);
    *out = nullptr;
    QScreen* screen = QGuiApplication::primaryScreen();
    // A missing screen or a failed grab looks like a cancel to the caller: 0 and a null picture.
    if (!screen) return 0;
    QImage grab = screen->grabWindow(0).toImage();
    if (grab.isNull()) return 0;
    GrabDialog dialog(grab);
    dialog.setGeometry(screen->geometry());
    dialog.setWindowState(Qt::WindowFullScreen);  // shown by exec, so that it is modal
    if (dialog.exec() != QDialog::Accepted) return 0;
    *out = to_bitmap(dialog.chosen());
    // Also 0 when to_bitmap could not get memory.
    return *out ? 1 : 0;
}

}  // namespace screenshot
