// The group chat window without a server: what a send hands to the group server and what a
// failed one leaves, the events it shows and passes to its pages, downloads, the history.
#include <QDesktopServices>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextEdit>
#include <filesystem>
#include <fstream>

#include "fake_modules.h"
#include "platform/text.h"
#include "sdk/qzmodule.h"
#include "shell/chat/chat_content.h"
#include "ui/groups/group_chat_window.h"
#include "ui/groups/group_files_page.h"
#include "ui_env.h"
#include "wsclient/services.h"

using platform::gbk;

namespace {

// Drives a group chat window through its own widgets and its message target, with a recording send
// service, fake modules and hand-built payloads standing in for the network. The send service is a
// plain function with nowhere to keep state, so its log and its answer are globals that SetUp
// resets before each test. For the receiving side, event lays out the bytes of a notification,
// push wraps them with a sender and a time, and the tests send the result to the window and read
// back the conversation, the title, the tabs and the recorded targets.
int32_t send_result = 0;
std::vector<std::pair<int32_t, std::string>> sent;
int32_t fake_send(int32_t group_id, const char* content, int32_t length) {
    sent.emplace_back(group_id, std::string(content, length));
    return send_result;
}

// Prefixes s with its length in bytes, high byte first: "ab" becomes 00 00 00 02 61 62. A Chinese
// character in GBK counts as two.
std::string bytes32(const std::string& s) {
    std::string b;
    for (int shift = 24; shift >= 0; shift -= 8) b += char((s.size() >> shift) & 0xff);
    return b + s;
}

// Format and number each take two bytes, but only the low one is filled, so both must stay below
// 256. event(1, 8, "ok") gives 00 01 00 08, then 00 00 00 02 twice, then the two letters; the
// extra texts follow, each with its own length.
std::string event(int format, int number, const std::string& notice,
                  const std::vector<std::string>& texts = {}) {
    std::string b{0, char(format), 0, char(number)};
    b += bytes32(notice).substr(0, 4);  // the notice length, then the notice as a text
    b += bytes32(notice);
    for (const auto& t : texts) b += bytes32(t);
    return b;
}

// The sender shares the sid and dcode of the window's own identity, but user id 7 is not its 1001,
// which makes the message someone else's. The group id must match the one set in SetUp.
std::unique_ptr<ui::GroupPushPayload> push(int flag, std::string msg, int32_t user_id = 7) {
    shell::GroupPush p;
    p.group_id = 3;
    p.user.user_sid = 1;
    p.user.user_dcode = "110000";
    p.user.user_id = user_id;
    p.user.user_name = gbk("王五");
    p.msg = std::move(msg);
    p.ctime = "2026-12-24 10:00:00";
    p.flag = flag;
    return std::make_unique<ui::GroupPushPayload>(std::move(p));
}

// Takes the file URLs the desktop would open.
class OpenedUrls : public QObject {
    Q_OBJECT
  public:
    QList<QUrl> urls;
  public slots:
    // QDesktopServices finds this by name through the meta-object system, so it must stay a slot
    // that takes one QUrl.
    void open(const QUrl& u) { urls << u; }
};

class GroupChat : public uitest::UiEnv {
  protected:
    void SetUp() override {
        UiEnv::SetUp();
        wsclient::install_service<qz_send_group_msg_fn>(106, fake_send);
        sent.clear();
        send_result = 0;
        group.group_id = 3;
        group.group_name = gbk("预算科");
    }
    std::unique_ptr<ui::GroupChatWindow> make() {
        return std::make_unique<ui::GroupChatWindow>(group, modules,
                                                     shell::GroupIdentity{1, "110000", 1001});
    }
    QString text_of(ui::GroupChatWindow& w) { return w.conversation().document()->toPlainText(); }

    shell::GroupEntry group;
    qztest::FakeModules modules;
};

}  // namespace

TEST_F(GroupChat, SendsTextOnlyAndKeepsTheInputWhenTheSendFailed) {
    auto w = make();
    w->open_chat();
    auto* input = control<QTextEdit>(w.get(), ui::ChatPane::input);
    auto* send = control<QPushButton>(w.get(), ui::ChatPane::send_button);
    send->click();
    EXPECT_TRUE(sent.empty()) << "an empty input sends nothing";

    // A pasted picture stays behind: the group gets the text alone, kind 1.
    input->insertPlainText(QStringLiteral("ab"));
    QImage picture(40, 20, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    // The edit's own cursor moves past the picture, so "c" lands after it. The document then holds
    // an object replacement character between "ab" and "c", and the text sent must be "abc" with
    // no trace of it.
    input->textCursor().insertImage(picture);
    input->insertPlainText(QStringLiteral("c"));
    send->click();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 3);
    const shell::ChatContent c = shell::decode_chat_content(sent[0].second);
    EXPECT_EQ(c.format, shell::content_structured);
    EXPECT_EQ(c.kind, shell::kind_text);
    EXPECT_EQ(c.text, "abc");
    EXPECT_TRUE(c.pictures.empty());
    EXPECT_EQ(input->toPlainText(), "");
    EXPECT_EQ(text_of(*w), "") << "no echo before the server returns the message";

    struct Case {
        int32_t result;
        const char* text;
    } cases[] = {{-2, "连接服务器失败，请稍后重试！"}, {-1, "发送信息失败！"}};
    // The answer is set before the click because the prompt is checked straight after it. Each
    // round puts the text in anew, so a kept input is proved for each code separately.
    for (const Case& k : cases) {
        send_result = k.result;
        input->setPlainText(QStringLiteral("还在"));
        send->click();
        ASSERT_FALSE(prompts.boxes().empty());
        EXPECT_EQ(prompts.boxes().back().text, gbk(k.text));
        EXPECT_EQ(prompts.boxes().back().caption, gbk("提示"));
        EXPECT_EQ(input->toPlainText(), QStringLiteral("还在")) << "the typed text stays";
    }
}

// At its first size the window gives the shared files the room of their page's own size,
// where every column of a file's row shows whole.
TEST_F(GroupChat, TheSharedFilesGetTheRoomOfTheirPage) {
    auto w = make();
    auto* page = new QWidget;
    w->set_page(ui::GroupChatWindow::files_page, page, nullptr);
    // A page in a hidden tab is not laid out; its width means something only once its tab is
    // current and the pending layout events have run.
    control<QTabWidget>(w.get(), ui::GroupChatWindow::tab_pages)->setCurrentIndex(1);
    w->show();
    QCoreApplication::processEvents();
    EXPECT_GE(page->width(), ui::GroupFilesPage::default_width);
}

TEST_F(GroupChat, EventsShowTheirNoticeAndGoToTheirPage) {
    auto w = make();
    platform::RecordingTarget info, files;
    w->set_page(ui::GroupChatWindow::info_page, new QWidget, &info);
    w->set_page(ui::GroupChatWindow::files_page, new QWidget, &files);
    // send has done its work when it returns, so the checks below need no event loop.
    auto deliver = [&](std::unique_ptr<ui::GroupPushPayload> p) {
        w->messages().send(platform::msg_group_notification, std::move(p));
    };

    // Event 3 carries the new name and then the bulletin after its notice. The notice mixes
    // two-byte and one-byte characters, 6 * 2 + 2 = 14 bytes, so a length counted in characters
    // would cut it short.
    deliver(push(2, event(1, 3, gbk("群资料已修改") + "xx", {gbk("决算科"), gbk("公告")})));
    EXPECT_EQ(w->windowTitle(), QStringLiteral("决算科"));
    EXPECT_EQ(w->group().group_bulletin, gbk("公告"));
    EXPECT_TRUE(w->isMinimized()) << "a push opens the hidden window minimised";
    deliver(push(2, event(1, 6, gbk("共享了文件"))));
    deliver(push(2, event(1, 7, gbk("删除了文件"))));
    deliver(push(2, event(1, 4, gbk("群已解散"))));
    deliver(push(2, event(1, 2, gbk("移除了成员"))));
    // Not shown, not passed on: another format, a number past 7.
    deliver(push(2, event(2, 1, gbk("格式不对"))));
    deliver(push(2, event(1, 8, gbk("未知事件"))));

    // Taken before the chat message below, so that the count covers the events alone: 3, 6, 7, 4
    // and 2 make five indented lines.
    const QString t = text_of(*w);
    EXPECT_EQ(t.count(QStringLiteral("\u3000\u3000")), 5);
    EXPECT_TRUE(t.contains(QStringLiteral("\u3000\u3000群资料已修改xx 2026-12-24 10:00:00")));
    EXPECT_FALSE(t.contains(QStringLiteral("格式不对")));
    EXPECT_FALSE(t.contains(QStringLiteral("未知事件")));
    // Event 4 is shown but goes to neither page, so the five shown events give two and two here.
    EXPECT_EQ(info.take().size(), 2u) << "events 3 and 2";
    EXPECT_EQ(files.take().size(), 2u) << "events 6 and 7";
    EXPECT_EQ(control<QTabWidget>(w.get(), ui::GroupChatWindow::tab_pages)->tabText(1),
              QStringLiteral("共享文件"));

    // A chat message from someone else, headed in the others' colour with the server's time.
    deliver(push(1, shell::encode_text_content(15, 0, gbk("大家好"), {})));
    EXPECT_TRUE(text_of(*w).contains(QStringLiteral("王五 2026-12-24 10:00:00\n大家好")));
}

TEST_F(GroupChat, DownloadsLinkWhatIsThereAndTheHistoryModuleHearsOpenAndClose) {
    // Must outlive the inner block: the window still reports to it while being destroyed.
    std::vector<std::pair<intptr_t, intptr_t>> history;
    modules.work[shell::module_group_history] = [&](intptr_t a, intptr_t b) {
        history.emplace_back(a, b);
        return 0;
    };
    {
        auto w = make();
        const std::filesystem::path here = std::filesystem::path(dir) / "report.doc";
        // The temporary stream closes at the end of this statement, so the file is on disk before
        // the window is told of it.
        std::ofstream(here) << "x";
        auto done = [&](std::filesystem::path p) {
            w->messages().send(platform::msg_group_download_done,
                               std::make_unique<ui::GroupDownloadPayload>(
                                   ui::GroupDownloadDone{{}, std::move(p)}));
        };
        done(here);
        done(std::filesystem::path(dir) / "plan.xls");  // gone again
        EXPECT_TRUE(
            text_of(*w).contains(QStringLiteral("\u3000\u3000您下载的文件  report.doc 已完成")));
        // find leaves the cursor at the end of the match, and charFormat reads the character
        // before it, here the last letter of the file name.
        QTextCursor linked = w->conversation().document()->find(QStringLiteral("report.doc"));
        QTextCursor plain = w->conversation().document()->find(QStringLiteral("plan.xls"));
        EXPECT_TRUE(linked.charFormat().isAnchor());
        EXPECT_FALSE(plain.charFormat().isAnchor());
        control<QPushButton>(w.get(), ui::ChatPane::history_button)->click();
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0], std::make_pair(intptr_t(QZ_GROUP_HISTORY_OPEN), intptr_t(3)))
            << "opened on this window's group";
    }
    // Leaving the block destroyed the window, and that alone adds the second call.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1], std::make_pair(intptr_t(QZ_GROUP_HISTORY_CLOSE), intptr_t(3)))
        << "closed only while it shows this group";
}

TEST_F(GroupChat, AFinishedDownloadWithAChineseNameLinksAndOpensItsOwnFile) {
    auto w = make();
    // Folder and file name are both Chinese, so the link must carry the whole path through URL
    // encoding and back.
    const std::filesystem::path here = std::filesystem::path(dir) / "报表资料" / "预算报表.txt";
    std::filesystem::create_directories(here.parent_path());
    std::ofstream(here) << "x";
    w->messages().send(platform::msg_group_download_done,
                       std::make_unique<ui::GroupDownloadPayload>(ui::GroupDownloadDone{{}, here}));
    EXPECT_TRUE(
        text_of(*w).contains(QStringLiteral("\u3000\u3000您下载的文件  预算报表.txt 已完成")));
    QTextCursor linked = w->conversation().document()->find(QStringLiteral("预算报表.txt"));
    ASSERT_TRUE(linked.charFormat().isAnchor());
    OpenedUrls opened;
    // Catches the URL before a real desktop program is started for it.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
    emit control<QTextBrowser>(w.get(), ui::ChatPane::view)
        ->anchorClicked(QUrl(linked.charFormat().anchorHref()));
    // The handler is registered for the whole process while its receiver is a local, so it has to
    // go before the test ends.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(opened.urls.size(), 1);
    EXPECT_EQ(opened.urls[0].toLocalFile().toStdString(), here.string());
}

#include "group_chat_window_test.moc"
