/*
 * Shows a small frameless notice that slides on the screen and reacts to the mouse. Messages drive
 * it: one sets the text and the mode, another starts the slide. From then on slide_ decides
 * position and visibility, timer ticks advance it, and place() copies its state to the real
 * window. Clicks, Escape, the close button and close requests all go to slide_ instead of acting
 * on the window directly.
 */
#include "ui/notice/notice_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/qt/dialog_units.h"
#include "platform/text.h"
#include "sdk/qzmodule.h"
#include "shell/notice/notice_text.h"
#include "wsclient/services.h"

namespace ui {

// The window's three timers as QTimers.
class NoticeWindow::OwnTimers : public shell::NoticeTimers {
  public:
    // Ids run from 1 to 3 and index the array one lower; start() and stop() do not check them.
    // Each timeout comes back through the window, so that place() follows every tick.
    explicit OwnTimers(NoticeWindow* w) {
        for (int id = 1; id <= 3; ++id) {
            auto& t = timers_[id - 1];
            QObject::connect(&t, &QTimer::timeout, w, [w, id] { w->on_timer(id); });
        }
    }
    void start(int id, int interval_ms) override { timers_[id - 1].start(interval_ms); }
    void stop(int id) override { timers_[id - 1].stop(); }

  private:
    QTimer timers_[3];
};

// Draws the banner at the given size. At a height of 24 the envelope is 18 high and 27 wide, its
// right edge is at 32, and the text starts at 40.
QPixmap notice_banner(QSize size) {
    QImage p(size, QImage::Format_RGB32);
    QPainter painter(&p);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, size.height());
    g.setColorAt(0, QColor(0x3a, 0x7b, 0xd5));
    g.setColorAt(1, QColor(0x1d, 0x4e, 0x9a));
    painter.fillRect(p.rect(), g);
    // An envelope: the sign of something received.
    int h = size.height() - 6, w = h * 3 / 2;
    QRect env(6, 3, w, h);
    painter.setPen(QPen(Qt::white, 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(env);
    // Two lines from the upper corners to the centre form the flap.
    painter.drawLine(env.topLeft(), env.center());
    painter.drawLine(env.topRight(), env.center());
    painter.setPen(Qt::white);
    painter.drawText(QRect(env.right() + 8, 0, size.width() - env.right() - 8, size.height()),
                     Qt::AlignVCenter, QStringLiteral("新文件提示"));
    // Painting has to end before the image is converted.
    painter.end();
    return QPixmap::fromImage(p);
}

// Timers may be supplied from outside; otherwise the window creates its own. slide_ is initialised
// from *own_timers_, so that member has to be constructed before it.
NoticeWindow::NoticeWindow(shell::NoticeTimers* timers)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      own_timers_(timers ? nullptr : std::make_unique<OwnTimers>(this)),
      slide_(timers ? *timers : *own_timers_) {
    setObjectName("129");
    setWindowTitle(QStringLiteral("新文件提示"));
    // The notice must not take the keyboard focus from what the user is working in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setMouseTracking(true);
    setStyleSheet(
        QStringLiteral("ui--NoticeWindow, QWidget#129 { background: #f4f8fd; "
                       "border: 1px solid #1d4e9a; }"));
    QSize size = platform::qt::dialog_units(font(), 183, 92);
    // The banner width and the close button's position are computed once from this size, so it
    // must not change.
    setFixedSize(size);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(4);
    bitmap_ = new QLabel(this);
    bitmap_->setObjectName(QString::number(bitmap_control));
    bitmap_->setFixedHeight(24);
    bitmap_->setPixmap(notice_banner(QSize(size.width() - 2, 24)));
    text_ = new QLabel(this);
    text_->setObjectName(QString::number(text_control));
    // Names, remarks and group messages come from peers: shown as they are, never as markup.
    text_->setTextFormat(Qt::PlainText);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text_->setWordWrap(true);
    text_->setContentsMargins(6, 0, 6, 4);
    text_->setCursor(Qt::PointingHandCursor);
    // Without tracking, moves arrive only while a button is held, and slide_ would not learn that
    // the pointer is over the text.
    text_->setMouseTracking(true);
    // The template's sample text.
    text_->setText(QStringLiteral("您收到了一个新文件"));
    close_ = new QToolButton(this);
    close_->setObjectName(QString::number(cancel_button));
    close_->setText(QStringLiteral("×"));
    close_->setToolTip(QStringLiteral("关闭"));
    close_->setAccessibleName(QStringLiteral("关闭"));
    close_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    close_->setAutoRaise(true);
    close_->setCursor(Qt::ArrowCursor);
    close_->setStyleSheet(
        QStringLiteral("QToolButton { color: white; background: transparent; border: none; "
                       "font-weight: bold; font-size: 15px; }"
                       "QToolButton:hover { background: rgba(255, 255, 255, 60); }"));
    close_->setFixedSize(22, 22);
    // The button is outside the layout and placed by hand: 22 wide, it starts 24 pixels before the
    // right edge.
    close_->move(size.width() - 1 - close_->width() - 1, 2);
    connect(close_, &QToolButton::clicked, this, [this] { slide_.cancel(); });
    // Labels receive the mouse events over their own area, so the window filters them as well as
    // itself to notice the pointer anywhere.
    text_->installEventFilter(this);
    bitmap_->installEventFilter(this);
    installEventFilter(this);
    layout->addWidget(bitmap_);
    layout->addWidget(text_, 1);
    // Over the banner, at its right end.
    close_->raise();

    messages_ = std::make_unique<platform::qt::WindowMessages>(
        [this](int msg, std::unique_ptr<platform::Payload> payload, intptr_t lparam) {
            return handle(msg, std::move(payload), lparam);
        },
        this);
}

// Defined here because OwnTimers is complete only in this file, and destroying own_timers_ needs
// the full type.
NoticeWindow::~NoticeWindow() = default;

intptr_t NoticeWindow::handle(int msg, std::unique_ptr<platform::Payload> payload,
                              intptr_t lparam) {
    if (msg == platform::msg_notice_text) {
        // A payload of another type gives an empty text. The mode is kept, since a later click
        // needs it too.
        auto* text = dynamic_cast<platform::PayloadOf<std::string>*>(payload.get());
        mode_ = static_cast<int>(lparam);
        std::string shown = shell::shown_notice_text(text ? text->value : std::string(), mode_);
        text_->setText(QString::fromStdString(platform::utf8_lossy(shown)));
    } else if (msg == platform::msg_notice_slide) {
        // With no screen present a size of 1024 by 768 is assumed.
        QRect area = QGuiApplication::primaryScreen()
                         ? QGuiApplication::primaryScreen()->availableGeometry()
                         : QRect(0, 0, 1024, 768);
        slide_.slide_in({area.width(), area.height(), width(), height()});
        place();
    }
    return 0;
}

// Moves before showing, so that the window does not flash up at its previous place.
void NoticeWindow::place() {
    if (!slide_.visible()) {
        hide();
        return;
    }
    move(slide_.x(), slide_.y());
    if (!isVisible()) show();
}

void NoticeWindow::on_timer(int id) {
    slide_.on_timer(id);
    place();
}

bool NoticeWindow::eventFilter(QObject* watched, QEvent* e) {
    // The event is only noted, not consumed, and goes on to its widget.
    if (e->type() == QEvent::MouseMove || e->type() == QEvent::Enter) slide_.mouse_moved();
    if (watched == text_ && e->type() == QEvent::MouseButtonRelease) {
        // slide_ decides from the mode whether a click opens anything. Either way the release is
        // consumed.
        if (slide_.click(mode_)) {
            // The file view (module 0x10000001) shows what arrived.
            auto run =
                reinterpret_cast<qz_run_module_fn>(wsclient::get_service(QZ_SLOT_RUN_MODULE));
            run(0x10000001, 0, 0);
        }
        return true;
    }
    return QWidget::eventFilter(watched, e);
}

void NoticeWindow::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        slide_.cancel();
        return;
    }
    QWidget::keyPressEvent(e);
}

// The close is refused and turned into a cancel, so the window object stays usable for the next
// notice.
void NoticeWindow::closeEvent(QCloseEvent* e) {
    e->ignore();
    slide_.cancel();
}

}  // namespace ui
