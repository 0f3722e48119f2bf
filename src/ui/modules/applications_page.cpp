/*
 * Shows the user's applications as a column of full-width buttons and scrolls them without a
 * scroll area. The scroll object holds the position; the bar and the wheel change it and then call
 * place(), which moves the buttons and brings the bar back in line. Resizing calls place() as
 * well, so the geometry is set in one spot. Return, Enter and Escape are absorbed on the page and
 * on its buttons alike.
 */
#include "ui/modules/applications_page.h"

#include <QKeyEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QWheelEvent>
#include <cstdlib>

#include "platform/text.h"
#include "ui/modules/resource_pictures.h"

namespace ui {
namespace {

// The cast is valid because all three accepted event types are key events. ShortcutOverride is
// included so that these keys cannot trigger a shortcut elsewhere.
bool swallowed(const QEvent* e) {
    if (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease &&
        e->type() != QEvent::ShortcutOverride)
        return false;
    int key = static_cast<const QKeyEvent*>(e)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

}  // namespace

ApplicationsPage::ApplicationsPage(std::vector<shell::AppEntry> apps, Open open, QWidget* parent)
    : QWidget(parent), apps_(std::move(apps)), open_(std::move(open)) {
    setObjectName(QString::number(dialog_id));
    if (!open_)
        open_ = [](const shell::AppEntry& entry) {
            if (auto* host = shell::module_host()) shell::open_application(*host, entry);
        };
    for (size_t i = 0; i < apps_.size(); ++i) {
        const shell::AppEntry& entry = apps_[i];
        auto* b = new QPushButton(QString::fromStdString(platform::utf8_lossy(entry.name)), this);
        b->setObjectName(QString::number(first_button + static_cast<int>(i)));
        b->setToolTip(b->text());
        b->setAutoDefault(false);
        b->setIconSize(QSize(32, 32));
        char* end = nullptr;
        long pic = std::strtol(entry.app_pic_id.c_str(), &end, 10);
        // Text with no leading number leaves end at the start and gives no icon. The upper limit
        // keeps the cast to 16 bits from wrapping.
        if (end != entry.app_pic_id.c_str() && pic > 0 && pic <= 0xFFFF)
            b->setIcon(resource_icon(static_cast<uint16_t>(pic)));
        b->installEventFilter(this);
        // The index stays valid because apps_ is not changed after construction.
        connect(b, &QPushButton::clicked, this, [this, i] { open_(apps_[i]); });
        buttons_.push_back(b);
    }
    bar_ = new QScrollBar(Qt::Vertical, this);
    bar_->setObjectName("scroll");
    connect(bar_, &QScrollBar::valueChanged, this, [this](int v) {
        if (v == scroll_.position()) return;
        scroll_.move_to(v);
        place();
    });
}

QPushButton* ApplicationsPage::button(int index) const {
    return index >= 0 && index < static_cast<int>(buttons_.size()) ? buttons_[index] : nullptr;
}

// With 10 buttons the content is 680; at height 480 the range is 200. A position of 100 is 500 per
// mille, so shrinking the page to 380 makes the range 300 and the position 150.
void ApplicationsPage::place() {
    const int content = button_height * static_cast<int>(buttons_.size());
    scroll_.set_heights(content, height());
    const bool scrolls = scroll_.range() > 0;
    const int bar_width = scrolls ? bar_->sizeHint().width() : 0;
    bar_->setVisible(scrolls);
    bar_->setGeometry(width() - bar_width, 0, bar_width, height());
    {
        // Narrowing the range can make the bar change its own value; unblocked, that signal would
        // re-enter place() halfway through.
        QSignalBlocker quiet(bar_);
        bar_->setRange(0, scroll_.range());
        bar_->setSingleStep(scroll_.line_step());
        bar_->setPageStep(scroll_.page_step());
        bar_->setValue(scroll_.position());
    }
    for (size_t i = 0; i < buttons_.size(); ++i)
        buttons_[i]->setGeometry(0, button_height * static_cast<int>(i) - scroll_.position(),
                                 width() - bar_width, button_height);
}

void ApplicationsPage::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    place();
}

void ApplicationsPage::wheelEvent(QWheelEvent* e) {
    int notches = e->angleDelta().y() / 120;
    if (notches != 0 && scroll_.range() > 0) {
        // Turning the wheel away from the user is positive and scrolls up: a delta of -240 is -2
        // notches, which moves two line steps down.
        scroll_.move_by(-notches * scroll_.line_step());
        place();
    }
    e->accept();
}

void ApplicationsPage::keyPressEvent(QKeyEvent* e) {
    if (swallowed(e)) {
        e->accept();
        return;
    }
    QWidget::keyPressEvent(e);
}

// The buttons cover the page, so their wheel events are handed to the page here.
bool ApplicationsPage::eventFilter(QObject* watched, QEvent* e) {
    if (swallowed(e)) {
        e->accept();
        return true;
    }
    if (e->type() == QEvent::Wheel) {
        wheelEvent(static_cast<QWheelEvent*>(e));
        return true;
    }
    return QWidget::eventFilter(watched, e);
}

}  // namespace ui
