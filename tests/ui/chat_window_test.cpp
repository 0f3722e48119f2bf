// The conversation window between users of two work servers: texts, pictures, a file and a
// folder offered and fetched, and an exchange with qzcli. One client at a time logs in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QClipboard>
#include <QComboBox>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTextFragment>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli_run.h"
#include "fake_modules.h"
#include "peers.h"
#include "platform/text.h"
#include "sdk/qzmodule.h"
#include "shell/chat/chat_content.h"
#include "shell/chat/chat_file_tasks.h"
#include "shell/main/friends.h"
#include "shell/notice/notice_text.h"
#include "shell/poller.h"
#include "suite_peer.h"
#include "transfer/services.h"
#include "ui/chat/chat_window.h"
#include "ui/chat/friend_chat.h"
#include "ui/chat/picture_viewer.h"
#include "ui/main/main_window.h"
#include "ui_env.h"
#include "wsclient/crypto.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"

namespace fs = std::filesystem;
using platform::gbk;
using qztest::slurp;

namespace {

// Stands in for the program around a chat window. It answers with what a test puts into its fields
// and notes what the window asks for: links in opened, module codes in modules, posted messages in
// main. The window reads the fields at the time of the request, so a test sets shot or save_as
// before the click that needs it. A Host must outlive its window.
struct Host : ui::ChatHost {
    transfer::Party who;
    std::string shown;
    std::vector<QUrl> opened;
    QString save_as;
    void open_with_desktop(const QUrl& url) override { opened.push_back(url); }
    QString choose_picture_file(QWidget*) override { return save_as; }
    // Shared with the window through main_window(), so a test can still take the messages posted
    // to it after the work that posted them has ended.
    std::shared_ptr<platform::RecordingTarget> main = std::make_shared<platform::RecordingTarget>();
    std::vector<int32_t> modules;
    QImage shot;
    transfer::Party partner() const override { return who; }
    std::string partner_shown_name() const override { return shown; }
    std::shared_ptr<platform::MessageTarget> main_window() override { return main; }
    int32_t run_module(int32_t code, intptr_t, intptr_t) override {
        modules.push_back(code);
        return 0;
    }
    QImage take_screenshot() override { return shot; }
};

// Walks the fragments of each block and counts those with an image format. A fragment is a run of
// one format, so pictures side by side count separately as long as their formats differ. first
// receives the size the first picture is drawn at, not the size of its pixels, and stays untouched
// when there is no picture.
int image_count(QTextDocument* doc, QSize* first = nullptr) {
    int n = 0;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat()) {
                // Width and height come from the format as floating point numbers; the sizes
                // compared in the tests are whole, so they are cut to int.
                auto f = it.fragment().charFormat().toImageFormat();
                if (first && n == 0) *first = QSize(int(f.width()), int(f.height()));
                ++n;
            }
    return n;
}

// Gives the tests two work servers, work1 and work2, and the steps they share. The process holds
// one session connection, so a conversation is played in turns: log in as the sender, let its
// window finish, log in as the recipient, poll, and hand the messages to a second window.
class ChatNetwork : public qztest::SuiteNetwork<ChatNetwork, uitest::UiEnv> {
  protected:
    void SetUp() override {
        UiEnv::SetUp();
        transfer::install_services();
    }
    // Builds the address a window or message needs for a demo account. The account does not hold
    // its numeric user id, so it is read from that server's own database; at(0) throws when the
    // account has no row there, which ends the test.
    transfer::Party party(const qztest::Peer& p, const qztest::DemoAccount& a) {
        auto rows = qztest::work_db_rows(p.data(), "select user_id from qz_account where div = '" +
                                                       a.division + "' and user_code = '" +
                                                       a.user_code + "'");
        return {a.server_id, a.division, std::stoi(rows.at(0).at(0)), gbk(a.user_name)};
    }
    // Replaces the current session with one for this account. The old connection ends first, so
    // work that still needs it must be settled before. The division and user code also go into the
    // configuration, because the windows keep their settings per user.
    void log_in(const qztest::Peer& p, const qztest::DemoAccount& a) {
        wsclient::end_session_connection();
        config().set("division", a.division);
        config().set("user_code", a.user_code);
        wsclient::new_session_connection(p.host(), p.port())
            .open_session(a.division, gbk(a.user_code), wsclient::md5_hex(a.password));
    }
    // Every chat message waiting for the session's user.
    std::vector<wsclient::ChatMessage> poll_messages(const transfer::Party& me) {
        std::vector<wsclient::ChatMessage> out;
        // A poll brings one notice, so the loop goes on until the server reports none, with 50
        // rounds as a stop against a server that never runs dry. Notices of other kinds are taken
        // off the queue too and dropped here; a test that wants them has to poll for itself.
        for (int i = 0; i < 50; ++i) {
            wsclient::FrameStream s(wsclient::session_connection()->socket_of(), 4096);
            wsclient::PollReply r = wsclient::poll(s, me.division, me.user_id);
            if (r.count == 0) break;
            if (auto* m = std::get_if<wsclient::ChatMessage>(&r.notice)) out.push_back(*m);
        }
        return out;
    }
    // Takes the way a received message takes in the program: posted as a payload to the window's
    // message target, then handled when the event loop runs. Without the event round the text
    // would not be there yet when the caller reads it.
    static void deliver(ui::ChatWindow& w, const wsclient::ChatMessage& m) {
        w.messages().post(
            platform::msg_chat_message,
            platform::make_payload(shell::ChatEntry{m.from_user_name, m.content, m.time, false}));
        QCoreApplication::processEvents();
    }
    // Brings a window to rest before its text is checked. The background work ends first and the
    // event round follows, so that whatever the work left in the queue is handled as well.
    static void settle(ui::ChatWindow& w) {
        w.finish_background_work();
        QCoreApplication::processEvents();
    }
    // A paragraph end becomes one line feed and a picture one U+FFFC, so an index into this string
    // is also a position in the document. The tests rely on that when they pass such an index to a
    // cursor or cut out a link_range.
    static QString text_of(ui::ChatWindow& w) { return w.conversation().document()->toPlainText(); }
};

}  // namespace

// One long story whose steps build on each other. Two counts run through it: the N in qzoffer:N
// grows with each offer B's window shows (1 and 2 are fetched, 3 has a wrong digest, 4 is
// declined, 5 becomes void, 6 fails midway, 7 arrives void), and prompts.boxes() keeps the boxes
// of both windows. A step put in between shifts the numbers after it.
TEST_F(ChatNetwork, TextsPicturesAndOffersBetweenTwoServers) {
    const auto& a = net->work1->accounts().at(0);
    const auto& b = net->work2->accounts().at(0);
    const transfer::Party pa = party(*net->work1, a), pb = party(*net->work2, b);

    // Something to send: a file of several blocks, a folder of two, and a sparse 5 GB file.
    std::string bytes(150000, '\0');
    // The second term keeps the pattern from repeating every 256 bytes, so blocks that are lost or
    // swapped on the way change the content. At 0 the byte is 0; at 256 it is 1792 + 1 = 1793,
    // which leaves 1 in a byte.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    const fs::path src = fs::path(dir) / "src";
    fs::create_directories(src / "docs");
    std::ofstream(src / "report.doc", std::ios::binary) << bytes;
    std::ofstream(src / "docs" / "one.txt") << "one";
    std::ofstream(src / "docs" / "two.txt") << "two";
    // Setting the length without writing data gives a file of 5,368,709,120 bytes that takes next
    // to no room on the disk. The shift needs the long long operand, since the result does not fit
    // 32 bits.
    int fd = ::open((src / "huge.iso").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(::ftruncate(fd, 5LL << 30), 0);
    ::close(fd);

    // A writes to B, whose remark on A's side is "老王".
    log_in(*net->work1, a);
    Host host_a;
    host_a.who = pb;
    host_a.shown = gbk("老王");
    auto wa = std::make_unique<ui::ChatWindow>(host_a);
    wa->open_chat();
    EXPECT_EQ(wa->windowTitle(), QStringLiteral("老王"));
    auto* input = control<QTextEdit>(wa.get(), ui::ChatWindow::input);
    auto* sizes = control<QComboBox>(wa.get(), ui::ChatWindow::size_list);
    auto* colours = control<QComboBox>(wa.get(), ui::ChatWindow::colour_list);
    ASSERT_TRUE(input && sizes && colours);
    EXPECT_EQ(sizes->currentText(), "15");
    EXPECT_EQ(colours->currentText(), "Black");

    // Empty input: nothing is sent. Enter breaks the line (setting "2").
    control<QPushButton>(wa.get(), ui::ChatWindow::send_button)->click();
    // Pressing the button with nothing typed must not leave even a header line in the
    // conversation.
    EXPECT_EQ(text_of(*wa), "");
    input->insertPlainText(QStringLiteral("你好"));
    QTest::keyClick(input, Qt::Key_Return);
    input->insertPlainText(QStringLiteral("世界"));
    EXPECT_EQ(input->toPlainText(), QStringLiteral("你好\n世界"));
    EXPECT_EQ(text_of(*wa), "");
    // Chosen after the text was typed and before it is sent: the colour belongs to the whole
    // message, so the characters already in the input go out red as well.
    colours->setCurrentIndex(9);  // Red
    QTest::keyClick(input, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(input->toPlainText(), "");
    EXPECT_TRUE(text_of(*wa).contains(QStringLiteral("你好\n世界")));

    // Two characters, a picture from the screenshot tool, one more.
    QTest::keyClicks(input, QStringLiteral("ab"));
    QImage picture(200, 50, QImage::Format_ARGB32);
    picture.fill(QColor(0x20, 0x60, 0xC0));
    // The screenshot button asks the host for a picture at the moment of the click, so the picture
    // is in place first. It lands at the cursor, behind "ab", and the "c" typed next follows it.
    host_a.shot = picture;
    control<QPushButton>(wa.get(), ui::ChatWindow::screenshot_button)->click();
    QTest::keyClicks(input, QStringLiteral("c"));
    control<QPushButton>(wa.get(), ui::ChatWindow::send_button)->click();

    // Three paths dropped: one too large.
    EXPECT_TRUE(wa->offer_paths(
        {(src / "report.doc").string(), (src / "huge.iso").string(), (src / "docs").string()}));
    settle(*wa);
    auto boxes = prompts.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, gbk("文件大小超过最大限度，请重新发送！"));
    const QString own = text_of(*wa);
    // The file that is too large gets a box and no task line, which leaves two upload lines for
    // three paths.
    EXPECT_EQ(own.count(QStringLiteral("上传:")), 2);
    EXPECT_TRUE(own.contains(QStringLiteral("您向老王发送文件 report.doc 成功!")));
    EXPECT_TRUE(own.contains(QStringLiteral("您向老王发送文件 docs 成功!"))) << own.toStdString();
    EXPECT_FALSE(own.contains(QStringLiteral("未处理")));  // the transfers reported
    EXPECT_EQ(own.count(QStringLiteral("上传完成")), 2);
    // 2027 with mode 3 after each upload.
    auto told = host_a.main->take();
    ASSERT_EQ(told.size(), 2u);
    for (const auto& t : told) {
        EXPECT_EQ(t.msg, platform::msg_files_changed);
        auto* mode = dynamic_cast<platform::PayloadOf<int>*>(t.payload.get());
        ASSERT_TRUE(mode);
        EXPECT_EQ(mode->value, 3);
    }
    wa->resize(520, 720);
    uitest::save_screenshot(wa.get(), "chat_sender.png");

    // B's client: what arrived, rendered in B's window with A.
    log_in(*net->work2, b);
    auto arrived = poll_messages(pb);
    // Two texts and two offers. The notices that announce the new files are dropped by
    // poll_messages, and the refused file sent no message.
    ASSERT_EQ(arrived.size(), 4u);
    Host host_b;
    host_b.who = pa;
    host_b.shown = gbk(a.user_name);
    auto wb = std::make_unique<ui::ChatWindow>(host_b);
    wb->show();
    for (const auto& m : arrived) deliver(*wb, m);
    const QString seen = text_of(*wb);
    EXPECT_TRUE(seen.contains(QStringLiteral("你好\n世界")));
    // The colour and size chosen travel with the text.
    const shell::ChatContent red = shell::decode_chat_content(arrived[0].content);
    // The colour is held with blue in the high byte and red in the low one, so 0x0000FF is pure
    // red.
    EXPECT_EQ(red.colour, 0x0000FF);
    EXPECT_EQ(red.size, 15);
    // The line break typed as a line feed travels as carriage return and line feed. The window
    // turns it back into one break, as the text seen by B shows.
    EXPECT_EQ(red.text, gbk("你好\r\n世界"));
    // An offer's name in 324 twips, its time line in the friend's colour.
    {
        auto [n1, n2] = wb->conversation().link_range("qzoffer:1");
        QTextCursor c(wb->conversation().document());
        // The format a cursor reports is that of the character before it, so the position one past
        // the start of the link reads the first character of the name.
        c.setPosition(n1 + 1);
        // A twip is a twentieth of a point: 324 twips are 16.2 points.
        EXPECT_DOUBLE_EQ(c.charFormat().fontPointSize(), 324 / 20.0);
        // Goes back from the link to the words of the offer, then to the line break before them;
        // one further is where the offer's own line starts.
        const int offer_line =
            seen.lastIndexOf(QStringLiteral("\n"),
                             seen.lastIndexOf(QStringLiteral("向您发来一个文件"), n1)) +
            1;
        // The character before offer_line is the break that ends the time line. The search starts
        // one before that break, or it would find the same one again.
        const int time_line = seen.lastIndexOf(QStringLiteral("\n"), offer_line - 2) + 1;
        EXPECT_TRUE(seen.mid(time_line).startsWith(QStringLiteral("20")));
        c.setPosition(time_line + 1);
        EXPECT_EQ(ui::colorref_of(c.charFormat().foreground().color()), 0xE22B8A);
    }
    EXPECT_TRUE(seen.contains(QStringLiteral("ab\uFFFCc")));  // the picture after the second
    QSize shown;
    EXPECT_EQ(image_count(wb->conversation().document(), &shown), 1);
    // The picture sent was 200 by 50. What is measured here is the room it takes in the line, 92
    // by 50.
    EXPECT_EQ(shown, QSize(92, 50));
    EXPECT_EQ(seen.count(QStringLiteral("向您发来一个文件")), 2);
    // The uploads ran side by side: either offer may have come first.
    auto [l1, l2] = wb->conversation().link_range("qzoffer:1");
    auto [m1, m2] = wb->conversation().link_range("qzoffer:2");
    // Whichever name comes first, the two joined by a comma make 10 + 1 + 4 = 15 characters, so
    // the check holds for both orders.
    EXPECT_EQ(QStringList({seen.mid(l1, l2 - l1), seen.mid(m1, m2 - m1)}).join(",").size(),
              QStringLiteral("report.doc,docs").size());

    wb->resize(520, 900);
    uitest::save_screenshot(wb.get(), "chat_receiver_offers.png");

    // Fetch both: the file checked against its digest, the folder whole, both marked.
    const fs::path dest = fs::path(dir) / "inbox";
    fs::create_directories(dest);
    auto* view = control<QTextBrowser>(wb.get(), ui::ChatWindow::view);
    // The click opens the folder browser at once, so its answer is queued beforehand, one for each
    // click.
    prompts.choose_next(dest.string());
    // Emits the view's own signal instead of clicking with the mouse, which spares scrolling to
    // the link and working out where it is drawn.
    emit view->anchorClicked(QUrl("qzoffer:1"));
    prompts.choose_next(dest.string());
    emit view->anchorClicked(QUrl("qzoffer:2"));
    settle(*wb);
    EXPECT_EQ(slurp(dest / "report.doc"), bytes);
    EXPECT_EQ(slurp(dest / "docs" / "two.txt"), "two");
    // The folder of the last download is stored under the user's code. The folder browser starts
    // there next time, which a later step checks.
    EXPECT_EQ(value(b.user_code + "PelkCfg@CurDir"), dest.string());
    // A fetched offer has state 2. The steps further down set it back to 1, so that the same offer
    // can be shown and clicked again.
    auto states =
        qztest::work_db_rows(net->work2->data(), "select state from t_recv_files order by id");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0][0], "2");
    EXPECT_EQ(states[1][0], "2");
    const QString after = text_of(*wb);
    EXPECT_EQ(after.count(QStringLiteral("下载:")), 2);
    EXPECT_EQ(after.count(QStringLiteral("下载完成")), 2);
    // A link that has been taken away gives an empty range, with both ends equal. The later steps
    // test for a missing link in the same way.
    auto gone = wb->conversation().link_range("qzoffer:1");
    EXPECT_EQ(gone.first, gone.second);
    // Each finished download offers what it fetched and its folder to the desktop.
    EXPECT_EQ(after.count(QStringLiteral("打开文件夹")), 2);
    for (const char* href : {"qzopen:1", "qzopen:2", "qzfolder:1"})
        emit view->anchorClicked(QUrl(QString::fromLatin1(href)));
    const auto in = [&](const fs::path& p) {
        return QUrl::fromLocalFile(QString::fromStdString(p));
    };
    ASSERT_EQ(host_b.opened.size(), 3u);
    // Compared as sets, because either download may have been given number 1. The folder link
    // needs no such care: both were fetched into the same folder.
    EXPECT_EQ(QSet<QUrl>({host_b.opened[0], host_b.opened[1]}),
              QSet<QUrl>({in(dest / "report.doc"), in(dest / "docs")}));
    EXPECT_EQ(host_b.opened[2], in(dest));
    // Never a file that could run.
    fs::permissions(dest / "report.doc", fs::perms::owner_exec, fs::perm_options::add);
    host_b.opened.clear();
    emit view->anchorClicked(QUrl("qzopen:1"));
    emit view->anchorClicked(QUrl("qzopen:2"));
    EXPECT_EQ(host_b.opened.size(), 1u);
    EXPECT_NE(host_b.opened.at(0), in(dest / "report.doc"));
    fs::permissions(dest / "report.doc", fs::perms::owner_exec, fs::perm_options::remove);
    uitest::save_screenshot(wb.get(), "chat_fetched.png");
    EXPECT_EQ(prompts.boxes().size(), 2u) << platform::utf8_lossy(prompts.boxes().back().text);
    EXPECT_EQ(prompts.boxes().back().text,
              gbk("这是一个可以运行的文件，不从这里打开；请在它的文件夹中查看。"));

    // Changes the server's database behind its back while the server is running. The busy timeout
    // waits up to five seconds for a lock instead of failing at once. The ASSERT inside leaves
    // only the lambda, so the test itself goes on after it.
    auto run_sql = [&](const char* sql) {
        ::sqlite3* db = nullptr;
        ASSERT_EQ(::sqlite3_open((net->work2->data() / "work.db").c_str(), &db), SQLITE_OK);
        ::sqlite3_busy_timeout(db, 5000);
        EXPECT_EQ(::sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        ::sqlite3_close(db);
    };
    wsclient::ChatMessage report_offer;
    // The offers may have arrived in either order, so the one for report.doc is found by its name.
    // Decoding gives nothing for a plain text, which skips the other messages.
    for (const auto& m : arrived)
        if (auto o = transfer::decode_offer_content(m.content); o && o->file_name == "report.doc")
            report_offer = m;

    // Kept before the next step overwrites the digest in the table, and written back for the
    // offers that follow it.
    const std::string report_md5 =
        qztest::work_db_rows(net->work2->data(),
                             "select file_md5 from t_recv_files where file_name = 'report.doc'")
            .at(0)
            .at(0);
    // An offer whose digest is not the file's: the server that holds the file refuses it,
    // nothing is kept and the offer is not marked.
    run_sql(
        "update t_recv_files set state = 1, file_md5 = '00000000000000000000000000000000' "
        "where file_name = 'report.doc'");
    deliver(*wb, report_offer);
    prompts.choose_next(dest.string());
    prompts.answer_next(platform::Answer::yes);  // the name is taken: a numbered one
    emit view->anchorClicked(QUrl("qzoffer:3"));
    settle(*wb);
    // The numbered name was chosen and its line shown, yet the refused transfer must leave no file
    // behind, not even an empty or partial one.
    EXPECT_FALSE(fs::exists(dest / "report(1).doc"));
    EXPECT_TRUE(text_of(*wb).contains(QStringLiteral("下载:report(1).doc")));
    // The state stays at 1, so the offer still counts as not fetched on the recipient's server.
    EXPECT_EQ(qztest::work_db_rows(net->work2->data(),
                                   "select state from t_recv_files where file_name = 'report.doc'")
                  .at(0)
                  .at(0),
              "1");
    boxes = prompts.boxes();
    ASSERT_EQ(boxes.size(), 4u);  // the size, the runnable file, the question, the refusal
    EXPECT_EQ(boxes[2].buttons, platform::Buttons::yes_no);
    EXPECT_EQ(boxes[2].default_answer, platform::Answer::no);
    EXPECT_EQ(boxes[3].text, gbk("获取文件信息失败，该文件已失效"));
    // The blanks between the name and the reason are part of the check, so a change in how task
    // lines are padded shows up here.
    EXPECT_TRUE(text_of(*wb).contains(QStringLiteral(
        "下载:report(1).doc                     失败：未能从存放文件的服务器取得文件")))
        << text_of(*wb).toStdString();

    // While the folder browser is open a line above the offer grows: No to the question takes
    // the whole link away all the same, and nothing is fetched.
    run_sql(("update t_recv_files set state = 1, file_md5 = '" + report_md5 +
             "' where file_name = 'report.doc'")
                .c_str());
    // Added before the offer is delivered, so that it stands above it. When this line gets longer,
    // every position in the offer below moves.
    const int64_t above = wb->conversation().add_task_line(
        shell::task_line(shell::TaskDirection::download, "x", shell::untouched_status()));
    deliver(*wb, report_offer);
    // Prompts that let something happen while the folder browser is open. It notes the title and
    // the start folder, runs during, and only then gives the queued answer, so the caller goes on
    // with a document that has changed under it.
    struct Meanwhile : platform::RecordingPrompts {
        std::function<void()> during;
        std::string title, start;
        std::optional<std::string> browse_folder(std::string_view t, std::string_view s) override {
            title = t;
            start = s;
            if (during) during();
            return RecordingPrompts::browse_folder(t, s);
        }
    } meanwhile;
    // Ends the line above with a text much longer than the one it had, which pushes the offer's
    // link further down the document.
    meanwhile.during = [&] {
        wb->conversation().finish_task_line(
            above, shell::task_line(shell::TaskDirection::download, "x",
                                    gbk("失败：一个很长很长很长很长很长的原因"), true));
    };
    meanwhile.choose_next(dest.string());
    meanwhile.answer_next(platform::Answer::no);
    // Installed for this one click and taken out straight after it, because meanwhile is a local
    // object. Its boxes are counted apart, so the list in prompts does not grow here.
    platform::install_prompts(&meanwhile);
    emit view->anchorClicked(QUrl("qzoffer:4"));
    platform::install_prompts(&prompts);
    settle(*wb);
    ASSERT_EQ(meanwhile.boxes().size(), 1u);
    EXPECT_EQ(meanwhile.boxes()[0].buttons, platform::Buttons::yes_no);
    EXPECT_EQ(meanwhile.title, gbk("请选择文件的路径"));
    EXPECT_EQ(meanwhile.start, dest.string());  // where the last download went
    // Had the link's place been remembered from before the browser opened, the removal would hit
    // the wrong characters and leave the end of the name linked. The range has to be looked up
    // again after the dialogs.
    auto left = wb->conversation().link_range("qzoffer:4");
    EXPECT_EQ(left.first, left.second) << "a part of the name is still a link";
    EXPECT_FALSE(fs::exists(dest / "report(1).doc"));

    // An offer that became void after it was shown is refused on click, its link taken away.
    deliver(*wb, report_offer);
    // Shows that the link was there to begin with; otherwise the empty range checked after the
    // click would prove nothing.
    ASSERT_NE(wb->conversation().link_range("qzoffer:5").first,
              wb->conversation().link_range("qzoffer:5").second);
    run_sql("update t_recv_files set del_flag = 1");
    emit view->anchorClicked(QUrl("qzoffer:5"));
    settle(*wb);
    EXPECT_EQ(prompts.boxes().back().text, shell::void_offer_text());
    auto voided = wb->conversation().link_range("qzoffer:5");
    EXPECT_EQ(voided.first, voided.second);
    // Makes the rows valid again, since the next step needs an offer that can be shown with its
    // link.
    run_sql("update t_recv_files set del_flag = 0");
    // A download that fails once it has begun (the stored bytes are not the offer's) marks
    // nothing and says why.
    {
        const std::string id = qztest::work_db_rows(net->work2->data(),
                                                    "select file_id from t_recv_files where "
                                                    "file_name = 'report.doc'")
                                   .at(0)
                                   .at(0);
        // The bytes lie on the sender's server, in a file named after the id that the recipient's
        // table holds.
        const fs::path stored = net->work1->data() / "files" / id;
        ASSERT_TRUE(fs::exists(stored));
        // Opened for reading and writing, so the file is not cut short: its first two bytes, 0 and
        // 7, become "XX" and its size stays. The temporary stream closes at the end of the
        // statement, before the download reads the file.
        std::fstream(stored, std::ios::in | std::ios::out | std::ios::binary).write("XX", 2);
        run_sql("update t_recv_files set state = 1 where file_name = 'report.doc'");
        deliver(*wb, report_offer);
        prompts.choose_next(dest.string());
        prompts.answer_next(platform::Answer::yes);
        emit view->anchorClicked(QUrl("qzoffer:6"));
        settle(*wb);
        EXPECT_EQ(
            qztest::work_db_rows(net->work2->data(),
                                 "select state from t_recv_files where file_name = 'report.doc'")
                .at(0)
                .at(0),
            "1");
        EXPECT_FALSE(fs::exists(dest / "report(1).doc"));
        // Still the two downloads from the beginning; none of the attempts since then may claim to
        // have finished.
        EXPECT_EQ(text_of(*wb).count(QStringLiteral("下载完成")), 2);
    }
    // Only the friend's own server holds the friend's files: an offer of another server's
    // file is shown without a link.
    Host host_c = host_b;
    // The offer names A's server while this partner sits on another one, and that difference is
    // what withholds the link. The window is new, so its offers count from 1 again.
    host_c.who.server_id = pa.server_id + 50;
    ui::ChatWindow wc(host_c);
    deliver(wc, report_offer);
    EXPECT_TRUE(text_of(wc).contains(QStringLiteral("向您发来一个文件 report.doc")));
    auto foreign = wc.conversation().link_range("qzoffer:1");
    EXPECT_EQ(foreign.first, foreign.second);

    // The same offer again, now void: shown without a link. An offer with no row: nothing.
    run_sql("update t_recv_files set del_flag = 1");
    wsclient::ChatMessage again = report_offer;
    deliver(*wb, again);
    // Two at the start, then one each for the wrong digest, the declined, the voided and the
    // failed offer, and this one.
    EXPECT_EQ(text_of(*wb).count(QStringLiteral("向您发来一个文件")), 7);
    auto none = wb->conversation().link_range("qzoffer:7");
    EXPECT_EQ(none.first, none.second);
    // Measured before the delivery, because the check that follows is that nothing at all is
    // added, not even a header.
    const int length = wb->conversation().length();
    auto offer = transfer::decode_offer_content(again.content);
    // Moves the message id to one that no row in the recipient's table has, leaving the rest of
    // the offer as it was.
    offer->send_msg_id += 1000;
    again.content = transfer::encode_offer_content(*offer);
    deliver(*wb, again);
    EXPECT_EQ(wb->conversation().length(), length);
    uitest::save_screenshot(wb.get(), "chat_receiver.png");
}

TEST_F(ChatNetwork, AScreenshotAndAPastedPictureCrossTwoServers) {
    // A pair of accounts no other test here uses, so that no message waiting from elsewhere turns
    // up among those polled below.
    const auto& a = net->work1->accounts().at(5);
    const auto& b = net->work2->accounts().at(5);
    const transfer::Party pa = party(*net->work1, a), pb = party(*net->work2, b);
    QImage screen(1920, 1080, QImage::Format_ARGB32);
    // Gives the pixels differing colours that can be worked out, so a shifted or recompressed
    // picture is noticed. The pixel at (300, 200), for instance, is red 300 - 256 = 44, green 200
    // and blue 500 - 256 = 244.
    for (int y = 0; y < screen.height(); ++y)
        for (int x = 0; x < screen.width(); ++x)
            screen.setPixel(x, y, qRgb(x % 256, y % 256, (x + y) % 256));
    QImage pasted(300, 200, QImage::Format_ARGB32);
    pasted.fill(QColor(0x10, 0x80, 0x30));

    log_in(*net->work1, a);
    Host host_a;
    host_a.who = pb;
    host_a.shown = gbk(b.user_name);
    host_a.shot = screen;
    ui::ChatWindow wa(host_a);
    wa.open_chat();
    auto* input = control<QTextEdit>(&wa, ui::ChatWindow::input);
    auto* shoot = control<QPushButton>(&wa, ui::ChatWindow::screenshot_button);
    auto* send = control<QPushButton>(&wa, ui::ChatWindow::send_button);
    input->insertPlainText(QStringLiteral("屏幕"));
    shoot->click();
    QApplication::clipboard()->setImage(pasted);
    input->paste();
    send->click();
    // Three screenshots are more than one message carries: they go smaller.
    for (int i = 0; i < 3; ++i) shoot->click();
    send->click();
    settle(wa);
    // The text after the check is evaluated only when the check fails, that is when there is a
    // box, so front() is not called on an empty list.
    EXPECT_TRUE(prompts.boxes().empty()) << platform::utf8_lossy(prompts.boxes().front().text);

    log_in(*net->work2, b);
    auto arrived = poll_messages(pb);
    ASSERT_EQ(arrived.size(), 2u);
    shell::ChatContent first = shell::decode_chat_content(arrived[0].content);
    ASSERT_EQ(first.pictures.size(), 2u);
    EXPECT_EQ(first.text, gbk("屏幕"));
    // The position counts the characters before the picture: the two of the text put it at 2.
    EXPECT_EQ(first.pictures[0].position, 2);
    // Images of different formats do not compare equal, so the original is converted first. All
    // its pixels are opaque, which means the conversion loses nothing.
    EXPECT_EQ(ui::image_of(first.pictures[0]), screen.convertToFormat(QImage::Format_RGB32));
    EXPECT_EQ(QSize(first.pictures[1].width, first.pictures[1].height), QSize(300, 200));
    shell::ChatContent three = shell::decode_chat_content(arrived[1].content);
    ASSERT_EQ(three.pictures.size(), 3u);
    EXPECT_LE(arrived[1].content.size(), wsclient::chat_content_limit);
    // Each picture must have shrunk and kept its shape. Whole pixel sizes cannot hit 1920 / 1080 =
    // 1.778 exactly, hence the tolerance.
    for (const auto& p : three.pictures) {
        EXPECT_LT(p.width, 1920);
        EXPECT_NEAR(double(p.width) / p.height, 1920.0 / 1080, 0.02);
    }

    Host host_b;
    host_b.who = pa;
    host_b.shown = gbk(a.user_name);
    ui::ChatWindow wb(host_b);
    wb.show();
    for (const auto& m : arrived) deliver(wb, m);
    EXPECT_EQ(image_count(wb.conversation().document()), 5);
    // Two from the first message and three from the second. The window keeps each picture as
    // received next to the smaller one in the text, and the viewer works from the kept one.
    ASSERT_EQ(wb.conversation().full_pictures().size(), 5u);
    EXPECT_EQ(wb.conversation().full_pictures()[0].size(), QSize(1920, 1080));
    wb.resize(520, 480);
    uitest::save_screenshot(&wb, "chat_pictures_received.png");

    // A double click on the screenshot shows it at full size; "另存为..." keeps it as PNG.
    auto* view = control<QTextBrowser>(&wb, ui::ChatWindow::view);
    // Finds the first picture in the document, which is the screenshot. Both loops stop as soon as
    // a position is set; -1 means none was found.
    int at = -1;
    for (QTextBlock blk = view->document()->begin(); blk.isValid() && at < 0; blk = blk.next())
        for (auto it = blk.begin(); !it.atEnd() && at < 0; ++it)
            if (it.fragment().charFormat().isImageFormat()) at = it.fragment().position();
    ASSERT_GE(at, 0);
    QTextCursor c(view->document());
    c.setPosition(at);
    view->setTextCursor(c);
    // Has to come before cursorRect, which answers in the coordinates of the visible part:
    // scrolling afterwards would move the picture away from the computed point.
    view->ensureCursorVisible();
    const QRect r = view->cursorRect(c);
    // The cursor stands at the left edge of the picture, so 30 pixels to the right lie inside it.
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, r.center() + QPoint(30, 0));
    auto viewer_of = [&] {
        return dynamic_cast<ui::PictureViewer*>(wb.findChild<QWidget*>("picture_viewer"));
    };
    auto* viewer = viewer_of();
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->image().size(), QSize(1920, 1080));
    EXPECT_EQ(viewer->image().pixel(300, 200), screen.pixel(300, 200));
    viewer->resize(640, 420);
    uitest::save_screenshot(viewer, "picture_viewer.png");
    // The name is given without an ending; the file is then expected under the same name with
    // ".png" added.
    host_b.save_as = QString::fromStdString((fs::path(dir) / "屏幕").string());
    control<QPushButton>(viewer, ui::PictureViewer::save_button)->click();
    QImage saved(host_b.save_as + ".png");
    EXPECT_EQ(saved.size(), QSize(1920, 1080));
    // PNG loses nothing, so one pixel far from the edges can be compared exactly: red 232, green
    // 244, blue 220.
    EXPECT_EQ(saved.pixel(1000, 500), screen.pixel(1000, 500));
    // Beside the pictures a double click opens nothing.
    viewer->close();
    // The closed viewer must be gone from the window's children before the next double click, or
    // the search by name would find the old one. The pointer in viewer must not be used from here
    // on.
    QCoreApplication::processEvents();
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_FALSE(viewer_of());
}

// Sizes between 2 and 4 GiB travel in the offer's 32 bits and show right.
TEST_F(ChatNetwork, AThreeGigabyteFileIsOfferedAndFetchedWithItsSize) {
    const auto& a = net->work1->accounts().at(4);
    const auto& b = net->work2->accounts().at(4);
    const transfer::Party pa = party(*net->work1, a), pb = party(*net->work2, b);
    const fs::path src = fs::path(dir) / "big";
    fs::create_directories(src);
    int fd = ::open((src / "disk.img").c_str(), O_CREAT | O_WRONLY, 0600);
    // 3,221,225,472 bytes: more than a signed 32-bit number holds (2,147,483,647) and less than 4
    // GiB. The file is sparse, so making it costs no time.
    ASSERT_EQ(::ftruncate(fd, 3LL << 30), 0);
    ::close(fd);

    log_in(*net->work1, a);
    Host host_a;
    host_a.who = pb;
    host_a.shown = gbk(b.user_name);
    ui::ChatWindow wa(host_a);
    ASSERT_TRUE(wa.offer_paths({(src / "disk.img").string()}));
    settle(wa);
    EXPECT_TRUE(text_of(wa).contains(QStringLiteral("上传完成"))) << text_of(wa).toStdString();
    EXPECT_TRUE(text_of(wa).contains(QStringLiteral("发送文件 disk.img 成功!")))
        << text_of(wa).toStdString();
    // With the source gone, what is fetched later can only come from the server.
    fs::remove(src / "disk.img");

    log_in(*net->work2, b);
    std::vector<wsclient::ChatMessage> chats;
    std::optional<wsclient::NewFileNotice> notice;
    // Polls by itself instead of through poll_messages, because the notice about the new file,
    // which that helper drops, is checked here as well.
    for (int i = 0; i < 50; ++i) {
        wsclient::FrameStream s(wsclient::session_connection()->socket_of(), 4096);
        wsclient::PollReply r = wsclient::poll(s, pb.division, pb.user_id);
        if (r.count == 0) break;
        if (auto* m = std::get_if<wsclient::ChatMessage>(&r.notice)) chats.push_back(*m);
        if (auto* n = std::get_if<wsclient::NewFileNotice>(&r.notice)) notice = *n;
    }
    ASSERT_TRUE(notice);
    const std::string told = shell::new_file_notice_text(
        {notice->from_user_name, notice->file_name, notice->file_size, 0, ""});
    EXPECT_NE(told.find("3.00 GB"), std::string::npos) << platform::utf8_lossy(told);
    ASSERT_EQ(chats.size(), 1u);
    auto offer = transfer::decode_offer_content(chats[0].content);
    ASSERT_TRUE(offer);
    // Compared as an unsigned value: the same 32 bits read as signed would be -1,073,741,824.
    EXPECT_EQ(static_cast<uint32_t>(offer->size), 3u << 30);

    Host host_b;
    host_b.who = pa;
    host_b.shown = gbk(a.user_name);
    ui::ChatWindow wb(host_b);
    deliver(wb, chats[0]);
    EXPECT_TRUE(text_of(wb).contains(QStringLiteral("向您发来一个文件 disk.img ")))
        << text_of(wb).toStdString();
    auto [n1, n2] = wb.conversation().link_range("qzoffer:1");
    // The link covers exactly the file name and not the blank or the size after it.
    EXPECT_EQ(text_of(wb).mid(n1, n2 - n1), QStringLiteral("disk.img"));
    const fs::path dest = fs::path(dir) / "fetched";
    fs::create_directories(dest);
    prompts.choose_next(dest.string());
    emit control<QTextBrowser>(&wb, ui::ChatWindow::view)->anchorClicked(QUrl("qzoffer:1"));
    settle(wb);
    EXPECT_TRUE(text_of(wb).contains(QStringLiteral("下载完成"))) << text_of(wb).toStdString();
    EXPECT_EQ(fs::file_size(dest / "disk.img"), 3ull << 30);
    // Unlike the source, the fetched copy may take its full 3 GiB on the disk, so it is not left
    // lying there.
    fs::remove(dest / "disk.img");
    EXPECT_TRUE(prompts.boxes().empty()) << platform::utf8_lossy(prompts.boxes().front().text);
}

// The file reached the recipient, but the chat message that tells of it did not: the
// recipient's waiting notices are at their limit once the offer's own notice is in.
TEST_F(ChatNetwork, AnOfferWhoseMessageIsRefusedAfterTheFileWasTakenIsReportedOverTheMainWindow) {
    const auto& a = net->work1->accounts().at(4);
    const auto& b = net->work2->accounts().at(3);
    const transfer::Party pb = party(*net->work2, b);
    // Starts with a blank because it is appended to several statements, so that they all speak of
    // the same recipient's notices.
    const std::string whose =
        " where div = '" + pb.division + "' and user_id = " + std::to_string(pb.user_id);
    // Empties the queue first, so that the number of rows added next is the exact number waiting.
    uitest::work_sql(*net->work2, "delete from qz_notice" + whose);
    // The recursive part counts from 1 to 999 and each number becomes one waiting notice. The
    // offer's notice makes it 1000, and the chat message that follows finds the queue full.
    uitest::work_sql(*net->work2,
                     "with recursive n(i) as (select 1 union all select i + 1 from n where i < 999)"
                     " insert into qz_notice (div, user_id, body, created) select '" +
                         pb.division + "', " + std::to_string(pb.user_id) + ", x'00', 0 from n");
    const fs::path src = fs::path(dir) / "refused";
    fs::create_directories(src);
    std::ofstream(src / "plan.txt") << "plan";

    log_in(*net->work1, a);
    Host host_a;
    host_a.who = pb;
    host_a.shown = gbk(b.user_name);
    ui::ChatWindow wa(host_a);
    ASSERT_TRUE(wa.offer_paths({(src / "plan.txt").string()}));
    settle(wa);

    // Taken: the recipient's server holds the offer and its notice.
    EXPECT_EQ(qztest::work_db_rows(net->work2->data(),
                                   "select count(*) from t_recv_files where file_name = "
                                   "'plan.txt' and to_user_id = " +
                                       std::to_string(pb.user_id)),
              (std::vector<std::vector<std::string>>{{"1"}}));
    // 999 filled in plus the notice of the offer: the chat message has left no row.
    EXPECT_EQ(qztest::work_db_rows(net->work2->data(), "select count(*) from qz_notice" + whose),
              (std::vector<std::vector<std::string>>{{"1000"}}));
    const auto boxes = prompts.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, gbk("发送消息失败！"));
    EXPECT_EQ(boxes[0].caption, gbk("提示"));
    EXPECT_EQ(boxes[0].icon, platform::Icon::warning);
    EXPECT_TRUE(boxes[0].over_main_window);
    EXPECT_TRUE(text_of(wa).contains(QStringLiteral("失败：发送消息失败")))
        << text_of(wa).toStdString();
    // The file did arrive, but as the recipient was not told of it in the chat, the sender's
    // window must not report success.
    EXPECT_FALSE(text_of(wa).contains(QStringLiteral("成功!"))) << text_of(wa).toStdString();
    // Clears the full queue, which would otherwise go on refusing messages for this user.
    uitest::work_sql(*net->work2, "delete from qz_notice" + whose);
}

// While data moves the line carries a percentage that only rises; the last word is the end.
TEST_F(ChatNetwork, AnUploadReportsHowFarItIsThenThatItFinished) {
    const auto& a = net->work1->accounts().at(0);
    const auto& b = net->work2->accounts().at(0);
    const fs::path src = fs::path(dir) / "pct";
    fs::create_directories(src);
    // 3,145,728 bytes, enough for the upload to report more than one percentage on its way.
    std::ofstream(src / "data.bin", std::ios::binary) << std::string(3 << 20, 'd');
    log_in(*net->work1, a);
    // The upload is run directly, without a window, and its messages are collected here. The
    // guarded target holds a plain pointer to lines, so lines is declared first and goes last.
    platform::RecordingTarget lines;
    shell::TaskWindows windows;
    windows.chat = std::make_shared<platform::GuardedTarget>(&lines);
    shell::FileTask task;
    task.name = "data.bin";
    task.folder = src.string() + "/";
    task.peer = party(*net->work2, b);
    // An arbitrary number by which the reports are tied to their line in the conversation; it has
    // to come back in each of them.
    task.line = 7;
    shell::run_upload(task, shell::ChatSelf::from_session(), windows);
    std::vector<std::string> statuses;
    bool last_seen = false;
    // The messages come out in the order they were posted. Other kinds, whose payload is not a
    // TaskProgress, fail the cast and are passed over.
    for (auto& r : lines.take())
        if (auto* p = dynamic_cast<platform::PayloadOf<shell::TaskProgress>*>(r.payload.get())) {
            EXPECT_EQ(p->value.line, 7);
            EXPECT_FALSE(last_seen) << "a status after the last";
            last_seen = p->value.last;
            statuses.push_back(platform::utf8_lossy(p->value.status));
        }
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "上传完成");
    // Starts below zero so that a first report of 0 % is accepted.
    int previous = -1, percentages = 0;
    for (const auto& s : statuses) {
        const size_t at = s.rfind(' ');
        // Passes over statuses that do not begin with these words or have no blank. In "正在上传数据
        // 45%" the number follows the last blank, and stoi stops at the percent sign and gives 45.
        if (s.rfind("正在上传数据", 0) != 0 || at == std::string::npos) continue;
        ASSERT_EQ(s.back(), '%') << s;
        const int n = std::stoi(s.substr(at + 1));
        // The same percentage may be reported twice in a row; going back is what fails.
        EXPECT_GE(n, previous) << s;
        EXPECT_LE(n, 100);
        previous = n;
        ++percentages;
    }
    EXPECT_GT(percentages, 1) << ::testing::PrintToString(statuses);
    EXPECT_GE(previous, 90);
}

TEST_F(ChatNetwork, ExchangeWithQzcli) {
    const auto& a = net->work1->accounts().at(1);
    const auto& b = net->work2->accounts().at(1);
    const transfer::Party pa = party(*net->work1, a), pb = party(*net->work2, b);
    // Runs qzcli as another user of either server. Each user gets an application folder of its
    // own, so the program's settings stay apart from those of the test, and the password goes
    // through the environment instead of the command line.
    auto cli = [&](const qztest::Peer& server, const qztest::DemoAccount& who,
                   std::vector<std::string> args) {
        std::vector<std::string> argv = {"--server",   server.address(), "--div",
                                         who.division, "--user",         who.user_code};
        argv.insert(argv.end(), args.begin(), args.end());
        fs::path app = fs::path(dir) / ("cli-" + who.user_code);
        fs::create_directories(app);
        return qztest::run_program(
            QZCLI_PATH, argv, {"QZ_APPDIR=" + app.string(), "QZ_PASSWORD=" + who.password}, dir);
    };

    // The polling learns the server's clock; the window's echo carries that time.
    log_in(*net->work1, a);
    config().set("ServerInfo@div", a.division);
    {
        shell::Poller poller(*wsclient::session_connection(), {});
        poller.start();
        // The time is 0 until a poll has brought the server's clock, and the polling runs beside
        // the test, so the test waits for it.
        ASSERT_TRUE(uitest::wait_until([] { return shell::server_time() != 0; }));
        poller.stop();
    }
    // Read after the poller has stopped, so the value cannot move between here and the check of
    // the window's header.
    const int32_t polled = shell::server_time();
    // Logs in afresh after the polling. The poller held a reference to the old connection, which
    // is why it is stopped and destroyed before this call ends that connection.
    log_in(*net->work1, a);

    // Format 2 out of the window, read by qzcli.
    Host host;
    host.who = pb;
    host.shown = gbk(b.user_name);
    ui::ChatWindow w(host);
    auto* input = control<QTextEdit>(&w, ui::ChatWindow::input);
    input->insertPlainText(QStringLiteral("窗口发出"));
    control<QPushButton>(&w, ui::ChatWindow::send_button)->click();
    w.finish_background_work();
    EXPECT_TRUE(prompts.boxes().empty());
    EXPECT_TRUE(text_of(w).startsWith(
        QString::fromStdString(a.user_name + " " + shell::chat_time_text(polled) + "\n")))
        << text_of(w).toStdString();
    auto inbox = cli(*net->work2, b, {"inbox"});
    ASSERT_EQ(inbox.status, 0) << inbox.err;
    EXPECT_NE(inbox.out.find("\t窗口发出"), std::string::npos) << inbox.out;

    // Format 1 from qzcli, shown by the window under the sender's name.
    const std::string to =
        std::to_string(pa.server_id) + ":" + pa.division + ":" + std::to_string(pa.user_id);
    auto said = cli(*net->work2, b, {"send", to, "命令行来的"});
    ASSERT_EQ(said.status, 0) << said.err;
    // The session is still A's, so this fetches what qzcli sent to A.
    auto arrived = poll_messages(pa);
    ASSERT_EQ(arrived.size(), 1u);
    deliver(w, arrived[0]);
    EXPECT_TRUE(w.conversation().document()->toPlainText().contains(
        QString::fromStdString(b.user_name + " ")));
    EXPECT_TRUE(w.conversation().document()->toPlainText().contains(QStringLiteral("命令行来的")));
}

namespace {

// A window without a server: what it decides and stores on its own.
class ChatAlone : public uitest::UiEnv {
  protected:
    // No login takes place: the identity a login would have stored is written straight into the
    // configuration, and the partner is made up. Its numbers 2, "120000" and 9 come back in the
    // record for the history module.
    void SetUp() override {
        UiEnv::SetUp();
        transfer::install_services();
        config().set("division", "110000");
        config().set("user_code", "u1");
        config().set("user_name", gbk("自己"));
        host.who = {2, "120000", 9, gbk("对方")};
        host.shown = gbk("对方");
    }
    // Builds the name under which a choice of the window is stored. The middle part is the
    // division and user code from SetUp, so the two must change together.
    std::string key(const char* suffix) {
        return "MeetingSetting_110000_u1@" + std::string(suffix);
    }
    // Keeps a copy of the record a module is started with. The first argument is the address of a
    // block of at least 20 bytes; it is copied during the call, because the caller may drop the
    // block afterwards.
    struct RecordHost : Host {
        std::vector<unsigned char> record;
        int32_t run_module(int32_t code, intptr_t a, intptr_t b) override {
            auto* p = reinterpret_cast<const unsigned char*>(a);
            record.assign(p, p + 20);
            return Host::run_module(code, a, b);
        }
    } host;
};

}  // namespace

TEST_F(ChatAlone, StoredChoicesAndHowTheWindowCloses) {
    {
        ui::ChatWindow w(host);
        EXPECT_EQ(control<QComboBox>(&w, ui::ChatWindow::size_list)->currentText(), "15");
        EXPECT_EQ(control<QComboBox>(&w, ui::ChatWindow::colour_list)->currentText(), "Black");
        auto* input = control<QTextEdit>(&w, ui::ChatWindow::input);
        // The entry "15" stands for 225 twips, which is 11.25 points; "20" below stands for 400
        // twips, 20 points.
        EXPECT_DOUBLE_EQ(input->currentCharFormat().fontPointSize(), 225 / 20.0);
        control<QComboBox>(&w, ui::ChatWindow::size_list)->setCurrentText("20");
        control<QComboBox>(&w, ui::ChatWindow::colour_list)->setCurrentText("Fushcia");
        EXPECT_DOUBLE_EQ(input->currentCharFormat().fontPointSize(), 400 / 20.0);

        // The close box empties the input and stores nothing; the close button stores.
        w.open_chat();
        input->insertPlainText("typed");
        w.close();
        EXPECT_TRUE(w.isHidden());
        EXPECT_EQ(input->toPlainText(), "");
        // The helper's answer for a setting that does not exist, so closing by the box wrote
        // nothing.
        EXPECT_EQ(value(key("size")), "<none>");
        // The same window opens again with the choices made before, and this time they are stored.
        w.open_chat();
        control<QPushButton>(&w, ui::ChatWindow::close_button)->click();
        EXPECT_TRUE(w.isHidden());
        EXPECT_EQ(value(key("size")), "20");
        // The colour is stored as a decimal number: 16711935 is 0xFF00FF, full red and full blue.
        EXPECT_EQ(value(key("color")), "16711935");
    }
    // The first window is gone by now. Its size is overwritten and its colour left alone, so the
    // next window has to read both from the configuration.
    config().set(key("size"), "35");
    ui::ChatWindow again(host);
    EXPECT_EQ(control<QComboBox>(&again, ui::ChatWindow::size_list)->currentText(), "35");
    EXPECT_EQ(control<QComboBox>(&again, ui::ChatWindow::colour_list)->currentText(), "Fushcia");
    // Escape stores as the close button does.
    again.open_chat();
    control<QComboBox>(&again, ui::ChatWindow::size_list)->setCurrentText("11");
    QTest::keyClick(&again, Qt::Key_Escape);
    EXPECT_TRUE(again.isHidden());
    EXPECT_EQ(value(key("size")), "11");
}

TEST_F(ChatAlone, SendKeysLimitHistoryAndAFailedSend) {
    ui::ChatWindow w(host);
    w.open_chat();
    auto* input = control<QTextEdit>(&w, ui::ChatWindow::input);
    auto* view = control<QTextBrowser>(&w, ui::ChatWindow::view);

    // "Enter" in the menu: Enter sends, Ctrl+Enter breaks the line; the tick follows.
    QMenu* menu = w.send_key_menu();
    // The first action stores "1" and the second "2". The change takes effect at once for the keys
    // in the open window.
    menu->actions()[0]->trigger();
    EXPECT_EQ(value(key("sendtype")), "1");
    EXPECT_TRUE(menu->actions()[0]->isChecked());
    EXPECT_FALSE(menu->actions()[1]->isChecked());
    input->insertPlainText("a");
    QTest::keyClick(input, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(input->toPlainText(), "a\n");
    // A key pressed in the view goes to the input.
    QTest::keyClick(view, Qt::Key_B);
    EXPECT_EQ(input->toPlainText(), "a\nb");
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_EQ(input->toPlainText(), "");
    w.finish_background_work();
    // Without a server the send fails; what was shown stays.
    auto boxes = prompts.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, gbk("发送失败，请重试"));
    EXPECT_EQ(boxes[0].caption, gbk("错误"));
    EXPECT_EQ(boxes[0].icon, platform::Icon::error);
    // Without a known time the header is the name and a blank, with nothing after it.
    EXPECT_TRUE(
        w.conversation().document()->toPlainText().startsWith(QStringLiteral("自己 \na\nb")));
    menu->actions()[1]->trigger();
    EXPECT_EQ(value(key("sendtype")), "2");

    // At most 1000 characters.
    input->insertPlainText(QString(1200, QLatin1Char('x')));
    // A document counts its closing paragraph mark as a character, so 1000 typed characters are
    // reported as 1001.
    EXPECT_EQ(input->document()->characterCount() - 1, ui::ChatWindow::input_limit);
    input->clear();

    control<QPushButton>(&w, ui::ChatWindow::history_button)->click();
    ASSERT_EQ(host.modules, std::vector<int32_t>{0x10000004});
    // The partner as the module expects it: the server number 2 in four bytes, low byte first, the
    // six digits of the division from offset 4 with zeros up to offset 12, then the user id 9, and
    // four zero bytes at the end.
    const unsigned char expected[20] = {2, 0, 0, 0, '1', '2', '0', '0', '0', '0',
                                        0, 0, 9, 0, 0,   0,   0,   0,   0,   0};
    EXPECT_EQ(host.record, std::vector<unsigned char>(expected, expected + 20));
    // Whatever busy state was shown for the module call has been taken back again.
    EXPECT_EQ(prompts.busy_depth(), 0);

    // A screenshot tool that gives nothing changes nothing.
    control<QPushButton>(&w, ui::ChatWindow::screenshot_button)->click();
    // The host's picture is a null image here, as no test step has set one.
    EXPECT_EQ(input->toPlainText(), "");
}

TEST_F(ChatAlone, KeysStayWithTheControlThatHasTheFocusUnlessTheyType) {
    ui::ChatWindow w(host);
    w.open_chat();
    auto* input = control<QTextEdit>(&w, ui::ChatWindow::input);
    auto* view = control<QTextBrowser>(&w, ui::ChatWindow::view);
    auto* sizes = control<QComboBox>(&w, ui::ChatWindow::size_list);
    auto* send = control<QPushButton>(&w, ui::ChatWindow::send_button);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowMaximizeButtonHint);

    const int size = sizes->currentIndex();
    sizes->setFocus();
    QTest::keyClick(sizes, Qt::Key_Down);
    EXPECT_EQ(sizes->currentIndex(), size + 1);
    // Space on the focused button presses it and must not type a blank. The input is empty, so the
    // press sends nothing either.
    QTest::keyClick(send, Qt::Key_Space);
    // Scrolling, changing the focus and selecting all are meant for the view itself, so none of
    // them may reach the input.
    QTest::keyClick(view, Qt::Key_PageUp);
    QTest::keyClick(view, Qt::Key_Tab);
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(input->toPlainText(), "");
    // Printable keys type into the input wherever they are pressed, Space in the view too.
    QTest::keyClicks(view, QStringLiteral("x y"));
    QTest::keyClick(send, Qt::Key_Z);
    EXPECT_EQ(input->toPlainText(), "x yz");
}

TEST_F(ChatAlone, UndoLimitPasteAndTheEditMenu) {
    ui::ChatWindow w(host);
    w.open_chat();
    auto* input = control<QTextEdit>(&w, ui::ChatWindow::input);
    auto* view = control<QTextBrowser>(&w, ui::ChatWindow::view);

    // Undo takes back what was typed, in the input's format all the same.
    QTest::keyClicks(input, QStringLiteral("abc"));
    EXPECT_DOUBLE_EQ(input->currentCharFormat().fontPointSize(), 225 / 20.0);
    // One step takes back all three letters. The input keeps applying its own format, and that
    // must not break the typing into separate steps or add some that undo nothing.
    input->undo();
    EXPECT_EQ(input->toPlainText(), "");
    input->redo();
    EXPECT_EQ(input->toPlainText(), "abc");
    input->clear();

    // What goes beyond 1000 characters is refused; what was there stays.
    const QString kept(998, QLatin1Char('k'));
    input->setPlainText(kept);
    QTextCursor start(input->document());
    input->setTextCursor(start);
    input->insertPlainText(QStringLiteral("0123456789"));
    // 998 characters leave room for two, so "01" goes in and the other eight are refused. The
    // cursor is at the start, so cutting off the end of the document instead would lose part of
    // the old text.
    EXPECT_EQ(input->toPlainText(), QStringLiteral("01") + kept);
    input->clear();

    // A picture on the clipboard is pasted as a picture; text as text in the input's format.
    QImage picture(40, 30, QImage::Format_ARGB32);
    picture.fill(Qt::blue);
    QApplication::clipboard()->setImage(picture);
    input->paste();
    QSize shown;
    EXPECT_EQ(image_count(input->document(), &shown), 1);
    EXPECT_EQ(shown, QSize(40, 30));
    input->clear();
    // Text copied from a page comes as its text alone: no lists, links or faces of its own.
    auto* html = new QMimeData;
    html->setHtml(QStringLiteral("<ul><li><a href='http://x/'>粗</a></li></ul>"));
    html->setText(QStringLiteral("粗"));
    // The clipboard takes over the data object, so it is not deleted here.
    QApplication::clipboard()->setMimeData(html);
    input->paste();
    EXPECT_EQ(input->toPlainText(), QStringLiteral("粗"));
    EXPECT_FALSE(input->document()->begin().textList());
    QTextCursor first(input->document());
    first.setPosition(1);
    EXPECT_FALSE(first.charFormat().isAnchor());
    EXPECT_DOUBLE_EQ(first.charFormat().fontPointSize(), 225 / 20.0);
    input->clear();

    // The Chinese edit menu; copying from the view.
    w.show_message(gbk("对方"), shell::encode_text_content(15, 0, gbk("复制我"), {}), 0, false);
    view->selectAll();
    // The menu has the view as its parent, but the pointer made here deletes it first, before the
    // window goes.
    std::unique_ptr<QMenu> menu(ui::chat_edit_menu(view, view));
    QStringList texts;
    for (QAction* a : menu->actions()) texts << a->text();
    EXPECT_EQ(
        texts,
        QStringList({QStringLiteral("复制(&C)\tCtrl+C"), QStringLiteral("剪贴(T)\tCtrl+X"),
                     QStringLiteral("粘贴(&P)\tCtrl+V"), QStringLiteral("全部选择(&A)\tCtrl+A")}));
    EXPECT_TRUE(menu->actions()[0]->isEnabled());
    EXPECT_FALSE(menu->actions()[1]->isEnabled());  // the view is read-only
    // Emptied before each copy, so the text found afterwards can only come from that copy.
    QApplication::clipboard()->clear();
    menu->actions()[0]->trigger();
    EXPECT_TRUE(QApplication::clipboard()->text().contains(QStringLiteral("复制我")));
    // Ctrl+C in the view copies too.
    QApplication::clipboard()->clear();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(QApplication::clipboard()->text().contains(QStringLiteral("复制我")));
    menu->popup(w.mapToGlobal(QPoint(40, 40)));
    uitest::save_screenshot(menu.get(), "chat_edit_menu.png");
}

TEST_F(ChatAlone, WhatWouldNotArriveAsTypedIsToldBeforeAnythingIsShown) {
    ui::ChatWindow w(host);
    w.open_chat();
    auto* input = control<QTextEdit>(&w, ui::ChatWindow::input);
    // The first character exists in GBK, the second does not. One such character holds back the
    // whole message, and the input stays as it was so the user can correct it.
    input->insertPlainText(QStringLiteral("笑\U0001F600"));
    control<QPushButton>(&w, ui::ChatWindow::send_button)->click();
    w.finish_background_work();
    auto boxes = prompts.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, gbk("输入的文字中有无法使用的字符！"));
    EXPECT_EQ(w.conversation().length(), 0);
    EXPECT_EQ(input->toPlainText(), QStringLiteral("笑\U0001F600"));
}

TEST_F(ChatAlone, HeadersNameAndColourTheSender) {
    ui::ChatWindow w(host);
    // Changed after the window was built, so the header must ask the host for the name each time.
    // The name passed with the friend's message is not the one shown.
    host.shown = gbk("老王");
    const std::string body = shell::encode_text_content(15, 0, gbk("内容"), {});
    w.show_message(gbk("对方"), body, 1766570000, false);
    w.show_message(gbk("自己"), body, 0, true);
    const QString text = w.conversation().document()->toPlainText();
    const QString when = QString::fromStdString(shell::chat_time_text(1766570000));
    EXPECT_TRUE(text.startsWith(QStringLiteral("老王 ") + when + "\n")) << text.toStdString();
    const int own = text.indexOf(QStringLiteral("自己 \n"));
    // The own message comes second, so its header has to be found behind the start of the text.
    ASSERT_GT(own, 0);
    // Reads the colour of the character at the given index; the cursor goes one further because it
    // reports the format of the character before it.
    auto colour_at = [&](int position) {
        QTextCursor c(w.conversation().document());
        c.setPosition(position + 1);
        return ui::colorref_of(c.charFormat().foreground().color());
    };
    EXPECT_EQ(colour_at(0), 0xE22B8A);
    EXPECT_EQ(colour_at(own), 0x228B22);
}

TEST_F(ChatAlone, DroppedFilesAreOfferedAndTooLargeOnesRefusedOnce) {
    const fs::path src = fs::path(dir) / "drop";
    fs::create_directories(src);
    std::ofstream(src / "a.txt") << "a";
    std::ofstream(src / "b.txt") << "b";
    int fd = ::open((src / "big.iso").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(::ftruncate(fd, 5LL << 30), 0);
    ::close(fd);

    ui::ChatWindow w(host);
    w.open_chat();
    QMimeData data;
    // The file that is too large stands between the two good ones, so its refusal must not stop
    // the one after it.
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString((src / "a.txt").string())),
                  QUrl::fromLocalFile(QString::fromStdString((src / "big.iso").string())),
                  QUrl::fromLocalFile(QString::fromStdString((src / "b.txt").string()))});
    ASSERT_TRUE(data.hasFormat("text/uri-list"));
    // The drag is played by sending the window the two events a real one would bring. sendEvent
    // handles them before it returns, so the answer can be read from enter straight away.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &drop);
    w.finish_background_work();

    const QString text = w.conversation().document()->toPlainText();
    EXPECT_EQ(text.count(QStringLiteral("上传:")), 2);
    EXPECT_TRUE(text.contains(QStringLiteral("上传:a.txt")));
    EXPECT_TRUE(text.contains(QStringLiteral("上传:b.txt")));
    int too_large = 0;
    // Counts the boxes with this text, as the two failed uploads are free to bring boxes of their
    // own.
    for (const auto& b : prompts.boxes()) too_large += b.text == shell::too_large_text();
    EXPECT_EQ(too_large, 1);
    // Without a session nothing could be sent: each line ends on why, and no offer is shown.
    EXPECT_EQ(text.count(QStringLiteral("失败：无法连接服务器")), 2);
    EXPECT_FALSE(text.contains(QStringLiteral("未处理")));
    EXPECT_FALSE(text.contains(QStringLiteral("成功")));
}

TEST_F(ChatNetwork, TheMainWindowRoutesAFriendsMessageIntoItsConversationWindow) {
    const auto& a = net->work1->accounts().at(2);
    const auto& b = net->work2->accounts().at(2);
    const transfer::Party pb = party(*net->work2, b);
    log_in(*net->work1, a);
    config().set("ServerInfo@div", a.division);
    qztest::FakeModules modules;
    // Declared empty before the parts, because the function given to friend_chat_windows captures
    // it by reference. Until the window exists, that function answers with a null pointer.
    std::unique_ptr<ui::MainWindow> main;
    ui::MainWindow::Parts parts;
    parts.modules = &modules;
    parts.end_application = [] {};
    parts.stop_polling = [] {};
    parts.tray_available = [] { return false; };
    parts.screen_size = [] { return QSize(1920, 1080); };
    parts.chat_windows = ui::friend_chat_windows(
        modules, [&]() -> platform::MessageTarget* { return main ? &main->messages() : nullptr; });
    main = std::make_unique<ui::MainWindow>(std::move(parts));

    // As the polling thread posts it: a format 2 text from a user of the other server.
    wsclient::ChatMessage m =
        transfer::chat_message_to({a.server_id, a.division, 0, {}}, pb,
                                  shell::encode_text_content(15, 0x0000FF, gbk("从主窗口来"), {}));
    m.time = 1766570000;
    main->messages().post(platform::msg_chat_message, platform::make_payload(m));
    // The sender is not among the friends at first, so the test runs the event loop until an entry
    // with that user id appears, for at most 200 rounds of 20 ms, about four seconds. The pointer
    // is borrowed from the book.
    shell::Friend* f = nullptr;
    for (int i = 0; i < 200 && !f; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        for (const auto& x : main->book().friends())
            if (x->friend_user_id == pb.user_id) f = x.get();
    }
    ASSERT_TRUE(f);
    auto* chat = dynamic_cast<ui::ChatWindow*>(main->chat_window(f));
    ASSERT_TRUE(chat);
    for (int i = 0; i < 50 && !text_of(*chat).contains(QStringLiteral("从主窗口来")); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(text_of(*chat).startsWith(
        QString::fromStdString(b.user_name + " " + shell::chat_time_text(m.time) + "\n")));
    EXPECT_TRUE(text_of(*chat).contains(QStringLiteral("从主窗口来")));
    EXPECT_EQ(chat->windowTitle(), QString::fromStdString(b.user_name));
    // A window opened by an incoming message comes up minimized, so it does not cover what the
    // user is doing.
    EXPECT_TRUE(chat->isMinimized());

    // The screenshot tool's block (bitmap, then pixels) becomes a picture in the input; the
    // block is the window's to free (the sanitizer sees a leak otherwise).
    modules.work[0x1000000B] = [](intptr_t, intptr_t handle) {
        // Header and pixels share one allocation, so a single free releases both. Three by two
        // pixels of four bytes make 24 bytes, and a row takes 3 * 4 = 12.
        auto* block = static_cast<qz_bitmap*>(std::malloc(sizeof(qz_bitmap) + 3 * 2 * 4));
        auto* pixels = reinterpret_cast<uint8_t*>(block + 1);
        std::memset(pixels, 0x80, 3 * 2 * 4);
        *block = {3, 2, 12, 0, pixels};
        *reinterpret_cast<qz_bitmap**>(handle) = block;
        return 1;
    };
    auto* input = control<QTextEdit>(chat, ui::ChatWindow::input);
    control<QPushButton>(chat, ui::ChatWindow::screenshot_button)->click();
    QSize shot;
    EXPECT_EQ(image_count(input->document(), &shot), 1);
    EXPECT_EQ(shot, QSize(3, 2));
    // A cancelled screenshot leaves the handle empty and adds nothing.
    modules.work[0x1000000B] = [](intptr_t, intptr_t) { return 1; };
    control<QPushButton>(chat, ui::ChatWindow::screenshot_button)->click();
    EXPECT_EQ(image_count(input->document()), 1);
    input->clear();

    // "发送文件(&F)" hands the chosen paths to the window, which offers them.
    const fs::path file = fs::path(dir) / "memo.txt";
    std::ofstream(file) << "memo";
    // Called through the interface rather than the class, the way the main window reaches a
    // conversation.
    ui::ChatWindowSeam* seam = chat;
    EXPECT_TRUE(seam->send_files({file.string()}));
    chat->finish_background_work();
    EXPECT_TRUE(text_of(*chat).contains(QStringLiteral("发送文件 memo.txt 成功!")));
    // Destroyed by hand while the modules and the captured variable are still alive. The chat and
    // friend pointers are invalid after this.
    main.reset();
}
