// The Qt side of the platform layer: boxes and messages from worker threads, the shutdown
// rule, and the two progress windows.
#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "platform/messages.h"
#include "platform/qt/instance_lock.h"
#include "platform/qt/progress_window.h"
#include "platform/qt/qt_prompts.h"
#include "platform/qt/translations.h"
#include "platform/qt/ui_thread.h"
#include "platform/qt/window_messages.h"
#include "platform/stop_scope.h"
#include "platform/text.h"
#include "ui_env.h"

using platform::gbk;
using namespace platform::qt;

namespace {

platform::MessageBox question() {
    return {gbk("要退出吗？"), gbk("警告"), platform::Icon::question, platform::Buttons::ok_cancel,
            platform::Answer::cancel};
}

TEST(QtPrompts, WorkerBoxIsShownOnTheUiThreadWithItsDefaultButton) {
    QtPrompts prompts;
    std::atomic<bool> done{false};
    platform::Answer answer = platform::Answer::ok;
    std::thread worker([&] {
        answer = prompts.message_box(question());
        done = true;
    });
    QString caption, text;
    bool cancel_default = false;
    // The box runs modally on this thread; press its default button once it is up.
    QTimer poke;
    QObject::connect(&poke, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        caption = box->windowTitle();
        text = box->text();
        cancel_default =
            static_cast<QAbstractButton*>(box->defaultButton()) == box->button(QMessageBox::Cancel);
        box->defaultButton()->click();
    });
    poke.start(5);
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_EQ(answer, platform::Answer::cancel);
    EXPECT_EQ(caption, QStringLiteral("警告"));
    EXPECT_EQ(text, QStringLiteral("要退出吗？"));
    EXPECT_TRUE(cancel_default);
}

TEST(QtPrompts, ABoxOfTheSessionBelongsToTheMainWindowOthersToNone) {
    QtPrompts prompts;
    QWidget main_window;
    set_main_window(&main_window);
    std::vector<QWidget*> owners;
    QTimer poke;
    QObject::connect(&poke, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            owners.push_back(box->parentWidget());
            box->defaultButton()->click();
        }
    });
    poke.start(5);
    for (bool over : {true, false}) {
        platform::MessageBox b = question();
        b.over_main_window = over;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            prompts.message_box(b);
            done = true;
        });
        while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        worker.join();
    }
    set_main_window(nullptr);
    EXPECT_EQ(owners, (std::vector<QWidget*>{&main_window, nullptr}));
}

TEST(QtPrompts, WorkerBoxDuringShutdownAnswersItsDefaultAtOnce) {
    QtPrompts prompts;
    platform::Answer answer = platform::Answer::ok;
    std::thread worker([&] { answer = prompts.message_box(question()); });
    while (waiting_ui_requests() == 0) std::this_thread::yield();
    // This thread serves no more events: the worker must not be left waiting on it.
    begin_ui_shutdown();
    worker.join();
    EXPECT_EQ(answer, platform::Answer::cancel);
    // Later requests from workers get their fallback without waiting.
    std::thread late([&] {
        answer = prompts.message_box(question());
        EXPECT_EQ(prompts.progress(platform::ProgressWindow::standard, 0, 5, "x"), 0);
    });
    late.join();
    EXPECT_EQ(answer, platform::Answer::cancel);
    reset_ui_shutdown();
    QCoreApplication::processEvents();  // the abandoned request runs into nothing
    EXPECT_FALSE(QApplication::activeModalWidget());
}

TEST(QtPrompts, WorkerOfAWindowThatWentAnswersItsDefaultAtOnceAndNeedsNoCursor) {
    QtPrompts prompts;
    auto scope = std::make_shared<platform::StopScope>();
    platform::Answer answer = platform::Answer::ok;
    std::thread worker([&] {
        platform::StopScope::Enter in(scope);
        answer = prompts.message_box(question());
    });
    while (waiting_ui_requests() == 0) std::this_thread::yield();
    // The UI thread serves nothing meanwhile: only the stop can release the worker.
    scope->stop();
    worker.join();
    EXPECT_EQ(answer, platform::Answer::cancel);
    std::thread late([&] {
        platform::StopScope::Enter in(scope);
        answer = prompts.message_box(question());
    });
    late.join();
    EXPECT_EQ(answer, platform::Answer::cancel);
    QCoreApplication::processEvents();  // the abandoned request runs into nothing
    EXPECT_FALSE(QApplication::activeModalWidget());

    // A worker's busy cursor would cover the whole client for the whole transfer.
    std::thread busy([&] { prompts.set_busy(true); });
    busy.join();
    QCoreApplication::processEvents();
    EXPECT_FALSE(QApplication::overrideCursor());
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
}

struct Counted : platform::Payload {
    explicit Counted(std::atomic<int>& n) : alive(n) { ++alive; }
    ~Counted() override { --alive; }
    std::atomic<int>& alive;
};

TEST(WindowMessages, PostedFromAThreadArriveOnTheUiThreadAndUndeliveredPayloadsAreFreed) {
    std::atomic<int> alive{0};
    std::vector<std::pair<int, intptr_t>> got;
    bool on_ui = true;
    auto target = std::make_unique<WindowMessages>(
        [&](int msg, std::unique_ptr<platform::Payload>, intptr_t l) -> intptr_t {
            on_ui = on_ui && on_ui_thread();
            got.push_back({msg, l});
            return msg + 1;
        });
    intptr_t sent = 0;
    std::thread worker([&] {
        target->post(platform::msg_files_changed, platform::make_payload(2), 0);
        target->post(platform::msg_notice_text, std::make_unique<Counted>(alive), 1);
        sent = target->send(platform::msg_forced_logout);
    });
    while (sent == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(sent, platform::msg_forced_logout + 1);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], (std::pair<int, intptr_t>{platform::msg_notice_text, 1}));
    EXPECT_TRUE(on_ui);
    EXPECT_EQ(alive.load(), 0);  // the receiver dropped it after handling

    target->post(platform::msg_notice_text, std::make_unique<Counted>(alive), 1);
    EXPECT_EQ(alive.load(), 1);
    target.reset();  // destroyed before the message was delivered
    EXPECT_EQ(alive.load(), 0);
}

TEST(ProgressWindows, TwoIndependentWindowsWithPaddedTextsAndAGoOnMark) {
    QtPrompts prompts;
    using platform::ProgressWindow;
    EXPECT_EQ(prompts.progress(ProgressWindow::standard, 1, 1, "x"), 0);  // not open
    EXPECT_EQ(prompts.progress(ProgressWindow::startup, 0, 12, gbk("初始化...")), 1);
    EXPECT_EQ(prompts.progress(ProgressWindow::standard, 0, 102, gbk("请求上传文件...")), 1);
    EXPECT_EQ(prompts.progress(ProgressWindow::standard, 1, 50, gbk("完成")), 1);
    auto& standard = prompts.window(ProgressWindow::standard);
    auto& startup = prompts.window(ProgressWindow::startup);
    EXPECT_EQ(standard.text_line()->text(), QStringLiteral("完成           "));  // 15 bytes
    EXPECT_EQ(standard.bar()->value(), 50);
    EXPECT_EQ(startup.bar()->value(), 0);
    EXPECT_EQ(startup.text_line()->objectName(), QStringLiteral("1002"));
    EXPECT_EQ(startup.bar()->objectName(), QStringLiteral("1001"));
    // A module may advance by any int: the bar fills, it does not wrap.
    EXPECT_EQ(prompts.progress(ProgressWindow::standard, 1, INT_MAX, "x"), 1);
    EXPECT_EQ(standard.bar()->value(), 102);

    QTest::keyClick(&standard, Qt::Key_Escape);
    EXPECT_EQ(prompts.progress(ProgressWindow::standard, 1, 1, "x"), 0);
    EXPECT_TRUE(standard.isVisible());
    EXPECT_EQ(prompts.progress(ProgressWindow::startup, 1, 2, "y"), 1);
    prompts.progress(ProgressWindow::standard, 2, 0, "");
    EXPECT_FALSE(standard.isVisible());
    EXPECT_TRUE(startup.isVisible());
}

TEST(Translations, StandardButtonsSpeakChinese) {
    QTranslator* translator = install_chinese_translations(*qApp);
    ASSERT_NE(translator, nullptr) << "qt6-translations-l10n is missing";
    {
        QMessageBox box(QMessageBox::Question, "t", "q", QMessageBox::Ok | QMessageBox::Cancel);
        EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QString::fromUtf8("确定"));
        EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QString::fromUtf8("取消"));
    }
    // The other tests read Qt's own texts.
    QCoreApplication::removeTranslator(translator);
    delete translator;
}

TEST(InstanceLock, EveryCopyWithItsWindowOpenHoldsItAndAClaimSeesAnyOfThem) {
    char tmpl[] = "/tmp/qzlock.XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    InstanceLock first(dir + "/main.lock"), second(dir + "/main.lock"), third(dir + "/main.lock");
    EXPECT_FALSE(second.held_elsewhere());
    ASSERT_TRUE(first.acquire());
    EXPECT_TRUE(second.held_elsewhere());
    EXPECT_FALSE(first.held_elsewhere());  // its own hold is not another copy's
    // The second opens its window beside the first; when the first quits, it still counts.
    ASSERT_TRUE(second.acquire());
    first.release();
    EXPECT_TRUE(third.held_elsewhere());
    EXPECT_FALSE(third.claim());
    EXPECT_FALSE(third.held());
    second.release();
    EXPECT_FALSE(third.held_elsewhere());

    // A claim is seen at once: a copy that checks while another is still opening does not
    // log in automatically too.
    ASSERT_TRUE(first.claim());
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(second.held_elsewhere());
    EXPECT_FALSE(second.claim());
    // The claiming copy then opens its window on the hold it has.
    EXPECT_TRUE(first.acquire());
    first.release();
    EXPECT_TRUE(second.claim());
    second.release();
    std::filesystem::remove_all(dir);
}

}  // namespace
