// The new-file notice: its texts, its slide and its click, with timers the test fires.
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <set>

#include "platform/messages.h"
#include "shell/notice/notice_text.h"
#include "ui/notice/notice_window.h"
#include "ui_env.h"

using namespace uitest;
using platform::gbk;

namespace {

// Nothing here fires by itself: the fake only records which timers run, so a test decides when
// each step happens. Starting a running id again keeps one entry and replaces its interval, and
// the interval stays readable after the timer has stopped.
class FakeTimers : public shell::NoticeTimers {
  public:
    void start(int id, int ms) override {
        running.insert(id);
        interval[id] = ms;
    }
    void stop(int id) override { running.erase(id); }
    std::set<int> running;
    std::map<int, int> interval;
};

class Notice : public UiEnv {
  protected:
    // Both messages are queued, text first, so the label is filled before the slide begins.
    // Processing events here delivers them, and the caller can check the window at once.
    void post_text(const std::string& text, int mode) {
        window.messages().post(platform::msg_notice_text, platform::make_payload(text), mode);
        window.messages().post(platform::msg_notice_slide);
        QCoreApplication::processEvents();
    }
    // Fires timer id until it stops; returns how often it fired.
    int run_timer(int id) {
        // The handler itself may stop the timer, so its state is read again before each step. The
        // limit of 10000 ends the loop if a slide never finishes; a timer that is not running
        // gives 0.
        int n = 0;
        while (timers.running.count(id) && n < 10000) {
            window.on_timer(id);
            ++n;
        }
        return n;
    }
    // Declared before the window, which holds a pointer to it, so that it is built first and
    // destroyed last.
    FakeTimers timers;
    ui::NoticeWindow window{&timers};
};

TEST_F(Notice, NewFileSlidesInWaitsAndSlidesOutRightAligned) {
    std::string text = shell::new_file_notice_text(
        {gbk("李四"), gbk("二〇二四年预算执行情况报表.xls"), 1536, 1700000000, gbk("请查收")});
    post_text(text, shell::notice_new_file);
    QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The notice text is GBK and the label holds Unicode, so both sides are compared as UTF-8.
    EXPECT_EQ(window.text_label()->text().toStdString(), platform::utf8(text));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.y(), area.height());  // just out of sight
    EXPECT_EQ(timers.interval[shell::timer_slide_in], 10);

    EXPECT_GT(run_timer(shell::timer_slide_in), 1);
    EXPECT_EQ(window.x() + window.width(), area.width());
    EXPECT_LE(window.y() + window.height(), area.height());
    // Together with the line above this leaves one pixel of play: in an area 1000 high the bottom
    // edge may end at 999 or 1000.
    EXPECT_GT(window.y() + window.height(), area.height() - 2);
    EXPECT_TRUE(timers.running.count(shell::timer_wait));
    EXPECT_EQ(timers.interval[shell::timer_wait], 5000);
    save_screenshot(&window, "notice_window.png");

    // A look at the notice keeps it there.
    QTest::mouseMove(window.text_label());
    QCoreApplication::processEvents();
    EXPECT_FALSE(timers.running.count(shell::timer_wait));

    // Clicking opens the file view (the module host answers that it has no such module yet)
    // and slides the notice out.
    QTest::mouseClick(window.text_label(), Qt::LeftButton);
    EXPECT_TRUE(timers.running.count(shell::timer_slide_out));
    ASSERT_EQ(prompts.boxes().size(), 1u);
    EXPECT_EQ(prompts.boxes()[0].text, gbk("不支持的操作"));
    run_timer(shell::timer_slide_out);
    EXPECT_FALSE(window.isVisible());
}

TEST_F(Notice, GroupMessageSitsFourLinesLowerAndItsClickOpensNothing) {
    post_text(gbk("群组消息：请于周五前提交材料"), shell::notice_group_message);
    QString shown = window.text_label()->text();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("\r\n\r\n\r\n\r\n"))) << shown.toStdString();
    EXPECT_EQ(window.mode(), shell::notice_group_message);
    run_timer(shell::timer_slide_in);
    // One direct call stands for the five seconds running out; its handler starts the slide out.
    window.on_timer(shell::timer_wait);  // the wait is over: out it goes
    EXPECT_TRUE(timers.running.count(shell::timer_slide_out));
    // The same click in new-file mode raises a box, so an empty list shows that the mode decides.
    QTest::mouseClick(window.text_label(), Qt::LeftButton);
    EXPECT_TRUE(prompts.boxes().empty());
    QTest::keyClick(&window, Qt::Key_Escape);
    run_timer(shell::timer_slide_out);
    EXPECT_FALSE(window.isVisible());
}

TEST_F(Notice, TheCloseButtonCancelsTheNoticeWithoutTheKeyboard) {
    post_text(gbk("群组消息"), shell::notice_group_message);
    run_timer(shell::timer_slide_in);
    auto* close = control<QToolButton>(&window, ui::NoticeWindow::cancel_button);
    ASSERT_TRUE(close);
    EXPECT_TRUE(close->isVisible());
    EXPECT_FALSE(close->accessibleName().isEmpty());
    // Only starts the slide out; the window is hidden once that timer has run to its end.
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_TRUE(timers.running.count(shell::timer_slide_out));
    run_timer(shell::timer_slide_out);
    EXPECT_FALSE(window.isVisible());
}

}  // namespace
