// Dialog 129: the new-file notice that slides in at the bottom right of the work area.
// Threads reach it through messages 2030 (text, mode) and 2031 (slide in).
#pragma once

#include <QTimer>
#include <QWidget>
#include <memory>

#include "platform/qt/window_messages.h"
#include "shell/notice/notice_slide.h"

class QLabel;
class QToolButton;

namespace ui {

class NoticeWindow : public QWidget {
  public:
    // The notice is shown without taking the focus, so Esc reaches it only once the person
    // clicked it; the close button is the cancel anyone can reach.
    enum Control { cancel_button = 2, text_control = 1001, bitmap_control = 1065 };

    // timers: the slide's timers; null uses the window's own.
    explicit NoticeWindow(shell::NoticeTimers* timers = nullptr);
    ~NoticeWindow() override;

    platform::MessageTarget& messages() { return *messages_; }
    shell::NoticeSlide& slide() { return slide_; }
    int mode() const { return mode_; }
    QLabel* text_label() const { return text_; }

    // Runs the slide's timer id (the window's own timers call it).
    void on_timer(int id);

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

  private:
    class OwnTimers;
    intptr_t handle(int msg, std::unique_ptr<platform::Payload> payload, intptr_t lparam);
    void place();

    std::unique_ptr<OwnTimers> own_timers_;
    shell::NoticeSlide slide_;
    std::unique_ptr<platform::qt::WindowMessages> messages_;
    QLabel* text_;
    QLabel* bitmap_;
    QToolButton* close_;
    int mode_ = 0;
};

// Bitmap 315, the notice's banner, drawn for a given size.
QPixmap notice_banner(QSize size);

}  // namespace ui
