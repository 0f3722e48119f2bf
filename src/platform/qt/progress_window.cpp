/*
 * Builds a small frameless window with a text line over a bar and runs it through one call with
 * three modes. Opening resets the bar and the "go on" mark, advancing updates both widgets and
 * reports the mark, and closing only hides the window so it can be opened again. Escape clears the
 * mark, which the driving code learns from its next advance.
 */
#include "platform/qt/progress_window.h"

#include <algorithm>
#include <cstdint>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

#include "platform/qt/dialog_units.h"
#include "platform/text.h"

namespace platform::qt {

// Counts bytes, not characters: four two-byte GBK characters are 8 bytes and get 7 spaces. Longer
// texts pass unchanged.
std::string padded_progress_text(std::string_view text) {
    std::string s(text);
    if (s.size() < 15) s.append(15 - s.size(), ' ');
    return s;
}

ProgressWindow::ProgressWindow() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(2);
    text_ = new QLabel(this);
    text_->setObjectName("1002");
    text_->setAlignment(Qt::AlignCenter);
    text_->setTextFormat(Qt::PlainText);  // captions come from modules and file names
    bar_ = new QProgressBar(this);
    bar_->setObjectName("1001");
    bar_->setTextVisible(false);
    layout->addWidget(text_);
    layout->addWidget(bar_);
    // Comes after the widgets are added, because sizeHint() depends on them. With a base width of
    // 7 and a height of 16, the units give 504 by 56 pixels, and a larger hint wins.
    resize(dialog_units(font(), 288, 28).expandedTo(sizeHint()));
}

int ProgressWindow::drive(int kind, int amount, std::string_view text) {
    switch (kind) {
        case 0:
            bar_->setRange(0, amount > 0 ? amount : 0);
            bar_->setValue(0);
            text_->setText(QString::fromStdString(utf8_lossy(text)));
            // Centred only when it was closed, so opening it again while visible restarts the bar
            // without moving the window.
            if (!open_) {
                if (QScreen* s = QGuiApplication::primaryScreen()) {
                    QRect area = s->availableGeometry();
                    move(area.center() - rect().center());
                }
            }
            open_ = true;
            go_on_ = true;
            show();
            raise();
            activateWindow();
            // Key presses must reach this widget itself for Escape to cancel.
            setFocus();
            return 1;
        case 1:
            if (!open_) return 0;
            text_->setText(QString::fromStdString(utf8_lossy(padded_progress_text(text))));
            // In 64 bits: a module may advance by any int, and the sum must not wrap.
            bar_->setValue(static_cast<int>(std::clamp<int64_t>(int64_t{bar_->value()} + amount,
                                                                bar_->minimum(), bar_->maximum())));
            // Paints at once, since a caller busy on the UI thread may not get back to the event
            // loop between advances.
            repaint();
            return go_on_ ? 1 : 0;
        case 2:
            open_ = false;
            hide();
            return 1;
        default:
            return 1;
    }
}

void ProgressWindow::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        // The window stays open and later advances still move the bar, but they return 0 until the
        // next opening sets the mark again.
        go_on_ = false;  // cancel marks the window; whoever drives it decides what that means
        return;
    }
    QWidget::keyPressEvent(e);
}

}  // namespace platform::qt
