// The screenshot tool (0x1000000B): a grab of the whole screen, a part chosen with the mouse,
// handed to the caller as one malloc block (qz_bitmap and its pixels) it frees with free().
#pragma once

#include <QDialog>
#include <QImage>
#include <QPoint>
#include <QRect>

#include "qzmodule.h"

class QRubberBand;

namespace screenshot {

constexpr int32_t code = 0x1000000B;

// The rectangle between two corners, inside bounds; empty when it holds no pixel.
QRect selection(QPoint from, QPoint to, const QRect& bounds);
// The picture as one block from malloc: the qz_bitmap, then 32-bit BGRA pixels (straight
// alpha) top to bottom. NULL for an empty picture or when there is no memory.
qz_bitmap* to_bitmap(const QImage& image);

// The full-screen chooser: drag to choose, Esc to cancel.
class GrabDialog : public QDialog {
  public:
    explicit GrabDialog(QImage screen, QWidget* parent = nullptr);
    QImage chosen() const { return chosen_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

  private:
    QImage screen_;
    QPoint from_;
    bool dragging_ = false;
    QRubberBand* band_;
    QImage chosen_;
};

// work(0, handle): 1 with *handle set to the chosen picture, 0 when cancelled (*handle stays
// NULL), -1 without a handle.
int32_t run(intptr_t a, intptr_t handle);

}  // namespace screenshot
