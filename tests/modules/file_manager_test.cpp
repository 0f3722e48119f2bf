// The file manager against the demo server: the user's received and sent files, a fetch that
// checks the offer's digest and never replaces a file, deleting an own file, and a refresh
// when a request of mode 3 comes while it is open.
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <fstream>

#include "file_list.h"
#include "file_manager.h"
#include "module_env.h"
#include "shell_env.h"
#include "wsclient/crypto.h"

using namespace modtest;
using platform::gbk;
namespace fs = std::filesystem;

namespace {

// Each case puts its name on disk first, so free_name has to find another. The number goes before
// the last dot ("a.tar.gz" gives "a.tar(1).gz"), but a leading dot starts no extension, and a
// folder's name is never split, so both take the number at the end.
TEST(FileManagerRules, NamesTextsAndStates) {
    struct Case {
        const char* name;
        bool folder;
        const char* free;
    } cases[] = {{"a.tar.gz", false, "a.tar(1).gz"},
                 {".bashrc", false, ".bashrc(1)"},
                 {"报表.v2", true, "报表.v2(1)"},
                 {"新建.txt", false, "新建(2).txt"}};
    QTemporaryDir tmp;
    for (const auto& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        // Opening for writing creates an empty file, and the temporary QFile closes it at the end
        // of the statement. Its existence alone makes the name taken.
        QFile(tmp.filePath(name)).open(QIODevice::WriteOnly);
        // The case that expects (2) needs (1) taken as well, which shows that the count goes on
        // until a number is free.
        if (QString::fromUtf8(c.free).contains(QStringLiteral("(2)")))
            QFile(tmp.filePath(QString::fromUtf8("新建(1).txt"))).open(QIODevice::WriteOnly);
        EXPECT_EQ(filemanager::free_name(tmp.path(), name, c.folder),
                  tmp.filePath(QString::fromUtf8(c.free)));
    }
    // A name that nothing in the folder uses comes back without a number.
    EXPECT_EQ(filemanager::free_name(tmp.path(), QStringLiteral("none.txt"), false),
              tmp.filePath(QStringLiteral("none.txt")));
    // Refused are the empty name, the two directory entries, either kind of slash and a control
    // character, since such a name could not stand for one plain file inside the chosen folder.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "x\ny"})
        EXPECT_FALSE(filemanager::safe_name(QString::fromUtf8(bad))) << bad;
    EXPECT_TRUE(filemanager::safe_name(QString::fromUtf8("预算表.xlsx")));
    // Sizes under one KB are still given in KB: 512 / 1024 is 0.50.
    EXPECT_EQ(filemanager::size_text(512), QStringLiteral("0.50 KB"));
    EXPECT_EQ(filemanager::size_text(3 * 1024 * 1024 + 512 * 1024), QStringLiteral("3.50 MB"));
    // The shift is done in 64 bits because 5 GiB (5368709120) does not fit in an int.
    EXPECT_EQ(filemanager::size_text(int64_t{5} << 30), QStringLiteral("5.00 GB"));
}

// Tests the module inside the host while the demo server runs beside it. The helpers write the
// server's files and database rows directly, so a test can set up states that a normal upload
// would not give, such as a digest that does not match. They then drive the real window by object
// names and answer its boxes.
class FileManagerHosted : public HostedModuleTest {
  protected:
    // A file stored on the demo server; its id.
    int store(int id, const char* utf8_name, const std::string& bytes, const char* owner_div,
              int owner) {
        // The content goes to files/<id> and the matching row to SYS_UPFILE. The temporary stream
        // is closed before the row is inserted. Size and digest are computed from the same bytes,
        // so the stored file is consistent in itself and any mismatch has to come from the offer.
        std::ofstream(peer->data() / "files" / std::to_string(id), std::ios::binary) << bytes;
        shelltest::run_sql(peer->data() / "work.db",
                           "insert into SYS_UPFILE (id, filename, filesize, type, md5sum, path, "
                           "owner_div, owner_user_id, created) values (" +
                               std::to_string(id) + ", '" + gbk(utf8_name) + "', " +
                               std::to_string(bytes.size()) + ", 0, '" + wsclient::md5_hex(bytes) +
                               "', '', '" + owner_div + "', " + std::to_string(owner) +
                               ", 1709260200)");
        return id;
    }
    // An offer of file id from lisi to zhangsan, naming digest md5.
    void offer(int record, int file_id, const char* utf8_name, const std::string& md5, int size) {
        // The digest and size are taken as given and not compared with the stored file, which lets
        // a test make a wrong offer. The record number also serves as send_msg_id. No state is
        // written, so the offer starts at the column's default, which the folder test reads back
        // as 0.
        shelltest::run_sql(peer->data() / "work.db",
                           "insert into t_recv_files (id, to_div, to_user_id, from_server_id, "
                           "from_div, from_user_id, from_user_name, send_msg_id, file_id, file_md5,"
                           " file_name, file_size, created) values (" +
                               std::to_string(record) + ", '110000', 1001, 1, '110000', 1002, '" +
                               gbk("李四") + "', " + std::to_string(record) + ", " +
                               std::to_string(file_id) + ", '" + md5 + "', '" + gbk(utf8_name) +
                               "', " + std::to_string(size) + ", 1709263800)");
    }
    // Looks the window up anew on each call and returns null when none is visible. A hidden window
    // does not count, so a test can also use this to prove that nothing was opened.
    static QWidget* window() {
        for (auto* w : QApplication::topLevelWidgets())
            if (w->objectName() == QStringLiteral("file_manager") && w->isVisible()) return w;
        return nullptr;
    }
    static QTreeWidget* tree(const char* name) { return child<QTreeWidget>(window(), name); }
    // Rows count from the top of the tree as shown, so row 0 is the newest entry. Both the tab and
    // the row are set because the same buttons serve received and sent files.
    static void pick(const char* tree_name, int row) {
        auto* t = tree(tree_name);
        child<QTabWidget>(window(), "")->setCurrentWidget(t);
        t->setCurrentItem(t->topLevelItem(row));
    }
    // Clicks a button of the window and answers the box it shows; the box's text.
    static QString click_answering(const char* button, const char* utf8_answer = nullptr) {
        QString said;
        // The answer has to be arranged before the click, since the box appears while the click is
        // being handled. The text arrives through the pointer and is complete once the click
        // returns.
        answer_box(window(), &said, utf8_answer);
        click(window(), button);
        return said;
    }
};

// One offer is good, one names a digest that does not match the stored bytes, and one has a name
// that climbs out of the target folder. Only the first may leave a file behind.
TEST_F(FileManagerHosted, ReceivedFilesAreFetchedCheckedAndNeverReplaceAFile) {
    const std::string table = "预算表内容 2024";
    store(501, "预算表.xlsx", table, "110000", 1002);
    // The size is in bytes of the UTF-8 literal, not characters: five Chinese characters at 3
    // bytes and five ASCII ones make 20.
    offer(1, 501, "预算表.xlsx", wsclient::md5_hex(table), static_cast<int>(table.size()));
    store(502, "决算说明.docx", "the stored bytes", "110000", 1002);
    // The 16 matches the length of the stored bytes, so the digest is the only thing wrong with
    // this offer.
    offer(2, 502, "决算说明.docx", wsclient::md5_hex("other bytes"), 16);
    // File and digest are right here, so only the "../" in the name can be the reason for refusing
    // it.
    offer(3, 501, "../预算表.xlsx", wsclient::md5_hex(table), static_cast<int>(table.size()));
    store(601, "工作总结.pdf", "mine", "110000", 1001);

    EXPECT_EQ(host().run(filemanager::code, 0, 0), 0);
    EXPECT_TRUE(downloaded("qzfilemanager.so"));
    ASSERT_NE(window(), nullptr) << "the window stays open after the call";
    // The bad offers are listed as well; they are refused when the user tries to fetch them.
    ASSERT_EQ(tree("received")->topLevelItemCount(), 3);
    // The three offers carry the same creation time, so the higher record number counts as newer:
    // rows 0, 1 and 2 are records 3, 2 and 1.
    QTreeWidgetItem* first = tree("received")->topLevelItem(2);  // newest first
    EXPECT_EQ(first->text(0), QString::fromUtf8("预算表.xlsx"));
    EXPECT_EQ(first->text(3), QString::fromUtf8("李四"));
    EXPECT_EQ(first->text(4), QString::fromUtf8("新文件"));
    ASSERT_EQ(tree("sent")->topLevelItemCount(), 1);
    EXPECT_EQ(tree("sent")->topLevelItem(0)->text(0), QString::fromUtf8("工作总结.pdf"));
    uitest::save_screenshot(window(), "module_file_manager.png");

    // A file with the offered name is put there before the download, so the fetch must choose
    // "预算表(1).xlsx" and leave the old content alone.
    const fs::path folder = fs::path(dir) / "收到";
    fs::create_directories(folder);
    std::ofstream(folder / "预算表.xlsx") << "kept";
    child<QLineEdit>(window(), "folder")->setText(QString::fromStdString(folder.string()));
    pick("received", 2);
    EXPECT_TRUE(click_answering("download").contains(QString::fromUtf8("预算表(1).xlsx")));
    std::ifstream fetched(folder / "预算表(1).xlsx");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(fetched), {}), table);
    std::ifstream kept(folder / "预算表.xlsx");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    // State 2 on the server is what the list shows as downloaded. Both are checked, so the server
    // has been told and the open window has been updated without a click on refresh.
    EXPECT_EQ(
        qztest::work_db_rows(peer->data(), "select state from t_recv_files where id = 1")[0][0],
        "2");
    EXPECT_EQ(tree("received")->topLevelItem(2)->text(4), QString::fromUtf8("已下载"));

    pick("received", 1);  // the stored bytes are not the offered ones
    EXPECT_EQ(click_answering("download"), QString::fromUtf8("文件校验失败，已删除下载的文件。"));
    EXPECT_FALSE(fs::exists(folder / "决算说明.docx"));
    pick("received", 0);
    EXPECT_EQ(click_answering("download"), QString::fromUtf8("获取文件信息失败，该文件已失效!"));
    // Just the kept file and the one good download remain. Counting all entries also catches
    // leftovers under a temporary name, which the check by file name would miss.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 2);

    pick("received", 0);
    // The selected received file belongs to user 1002, so the request ends in a message. The sent
    // file 601 belongs to 1001 and is removed after the box is answered with its delete button.
    EXPECT_EQ(click_answering("delete"), QString::fromUtf8("只能删除自己上传到服务器的文件。"));
    pick("sent", 0);
    click_answering("delete", "删除");
    EXPECT_TRUE(
        qztest::work_db_rows(peer->data(), "select id from SYS_UPFILE where id = 601").empty());
    EXPECT_EQ(tree("sent")->topLevelItemCount(), 0);
}

TEST_F(FileManagerHosted, AFolderCountsAsSavedOnlyWhenItsDownloadSucceeded) {
    // Two stored folders offered by lisi; the second holds a name no client can write (not
    // GBK), after a file that arrives before it.
    struct Stored {
        int id;
        const char* utf8_name;
        std::vector<std::pair<std::string, std::string>> files;  // path below it, bytes
    } folders[] = {{701, "报表", {{"一月.txt", "1"}, {"季度/三月.txt", "3"}}},
                   {702, "坏的", {{"a.txt", "first"}, {"\xFF\xFE.txt", "never"}}}};
    // Incremented before use, so the two offers become records 11 and 12, the numbers that the
    // state checks below ask for.
    int record = 10;
    for (const auto& f : folders) {
        const fs::path root = peer->data() / "files" / std::to_string(f.id);
        int size = 0;
        for (const auto& [path, bytes] : f.files) {
            // The name that starts with 0xFF is already raw bytes and goes to disk unchanged, as
            // converting it would defeat its purpose. The other paths are converted to GBK, the
            // form in which the server keeps names.
            const std::string native = path.starts_with("\xFF") ? path : gbk(path);
            // Creates the folder's root and any level below it, such as 季度, before the file is
            // written; an ofstream does not create directories.
            fs::create_directories((root / native).parent_path());
            std::ofstream(root / native, std::ios::binary) << bytes;
            size += static_cast<int>(bytes.size());
        }
        // The row is inserted here and not by store(), which writes a single file with type 0. A
        // folder has type 1, an empty digest and the sum of its files' sizes, for example 2 for
        // 701.
        shelltest::run_sql(peer->data() / "work.db",
                           "insert into SYS_UPFILE (id, filename, filesize, type, md5sum, path, "
                           "owner_div, owner_user_id, created) values (" +
                               std::to_string(f.id) + ", '" + gbk(f.utf8_name) + "', " +
                               std::to_string(size) + ", 1, '', '', '110000', 1002, 1709260200)");
        // offer() sets no type, so its record is turned into a folder offer by the update that
        // follows.
        offer(++record, f.id, f.utf8_name, "", size);
        shelltest::run_sql(peer->data() / "work.db",
                           "update t_recv_files set type = 1 where id = " + std::to_string(record));
    }
    EXPECT_EQ(host().run(filemanager::code, 0, 0), 0);
    ASSERT_NE(window(), nullptr);
    // This folder is not created by the test, so the download has to make it.
    const fs::path into = fs::path(dir) / "收到";
    child<QLineEdit>(window(), "folder")->setText(QString::fromStdString(into.string()));
    // Reads the server's row afresh at each call, so the result reflects the download just tried.
    // The record must exist, as the first row is taken unchecked.
    auto state = [&](int id) {
        return qztest::work_db_rows(
            peer->data(), "select state from t_recv_files where id = " + std::to_string(id))[0][0];
    };

    pick("received", 1);  // 报表, the older offer
    EXPECT_EQ(
        click_answering("download"),
        QString::fromUtf8("文件已保存为 %1").arg(QString::fromStdString((into / "报表").string())));
    // Reading the file one level down shows that the folder's structure is kept and that both
    // parts of the GBK path arrive under their proper names.
    std::ifstream march(into / "报表" / "季度" / "三月.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(march), {}), "3");
    EXPECT_EQ(state(11), "2");

    pick("received", 0);  // 坏的
    const QString said = click_answering("download");
    // The wording of the failure is left open; what matters is that the box does not claim the
    // folder was saved.
    EXPECT_FALSE(said.startsWith(QString::fromUtf8("文件已保存为"))) << said.toStdString();
    EXPECT_FALSE(fs::exists(into / "坏的")) << "nothing of a failed download is left";
    EXPECT_EQ(state(12), "0") << "and the offer is not marked downloaded";
    // The one entry is 报表 from the first download, so the failed one left no partial folder under
    // another name either.
    EXPECT_EQ(std::distance(fs::directory_iterator(into), {}), 1);
}

// The recipient's store keeps an offer's size as its 32 bits came: 3 GiB reads negative there.
TEST_F(FileManagerHosted, AReceivedFileOfThreeGigabytesShowsItsSize) {
    // 3221225472 as a 32-bit int is -1073741824, and that is what the row holds. The window must
    // read it as unsigned to show 3.00 GB. No file 504 is stored: the list is built from the offer
    // alone.
    offer(5, 504, "全年数据.img", wsclient::md5_hex(""), static_cast<int>(3221225472u));
    EXPECT_EQ(host().run(filemanager::code, 0, 0), 0);
    ASSERT_NE(window(), nullptr);
    ASSERT_EQ(tree("received")->topLevelItemCount(), 1);
    EXPECT_EQ(tree("received")->topLevelItem(0)->text(1), QStringLiteral("3.00 GB"));
}

TEST_F(FileManagerHosted, ARequestOfModeThreeRefreshesTheOpenWindowOnly) {
    qz_file_manager_request request{};
    request.file_id = request.user_id = request.server_id = -1;
    request.mode = 3;
    // The first argument is either 0, which opens the window, or the address of a request. With no
    // window open, a refresh still succeeds and has nothing to do.
    EXPECT_EQ(host().run(filemanager::code, reinterpret_cast<intptr_t>(&request), 0), 0);
    EXPECT_EQ(window(), nullptr) << "a request does not open the window";
    EXPECT_EQ(host().run(filemanager::code, 0, 0), 0);
    ASSERT_NE(window(), nullptr);
    EXPECT_EQ(tree("received")->topLevelItemCount(), 0);
    store(503, "通知.txt", "notice", "110000", 1002);
    offer(4, 503, "通知.txt", wsclient::md5_hex("notice"), 6);
    // The new offer is not noticed by itself, so the row that appears after the next call can only
    // come from the request.
    EXPECT_EQ(tree("received")->topLevelItemCount(), 0);
    EXPECT_EQ(host().run(filemanager::code, reinterpret_cast<intptr_t>(&request), 0), 0);
    EXPECT_EQ(tree("received")->topLevelItemCount(), 1);
    // A mode the module does not know is reported to the caller as -1, without a box for the user.
    request.mode = 7;
    EXPECT_EQ(host().run(filemanager::code, reinterpret_cast<intptr_t>(&request), 0), -1);
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(FileManagerHosted, SentFilesShowTheirRecipientsAndHowFarEachGot) {
    store(602, "年报.pdf", "annual", "110000", 1001);
    store(603, "草稿.txt", "draft", "110000", 1001);
    // zhangsan offered 602 to lisi, who fetched it, and to wangwu, who has not yet; the
    // offers as the server recorded them when it delivered them.
    auto offered = [&](int out_id, int record, int to_user, const char* utf8_name, int state) {
        // An offer needs two rows joined by the record number: t_recv_files holds how far the
        // recipient got, and qz_offer_out holds the sender's side with the recipient's name.
        // Writing both lets the test set the state freely.
        shelltest::run_sql(peer->data() / "work.db",
                           "insert into t_recv_files (id, to_div, to_user_id, from_server_id, "
                           "from_div, from_user_id, send_msg_id, file_id, state) values (" +
                               std::to_string(record) + ", '110000', " + std::to_string(to_user) +
                               ", 1, '110000', 1001, " + std::to_string(record) + ", 602, " +
                               std::to_string(state) + ")");
        shelltest::run_sql(peer->data() / "work.db",
                           "insert into qz_offer_out (id, div, user_id, file_id, to_server, to_div,"
                           " to_user, to_name, record_id, created) values (" +
                               std::to_string(out_id) + ", '110000', 1001, 602, 1, '110000', " +
                               std::to_string(to_user) + ", '" + gbk(utf8_name) + "', " +
                               std::to_string(record) + ", 1709263800)");
    };
    offered(1, 11, 1002, "李四", 2);
    offered(2, 12, 1003, "王五", 0);

    EXPECT_EQ(host().run(filemanager::code, 0, 0), 0);
    ASSERT_NE(window(), nullptr);
    auto* sent = tree("sent");
    ASSERT_EQ(sent->topLevelItemCount(), 2);
    QTreeWidgetItem* draft = sent->topLevelItem(0);
    // A file that was offered to nobody shows a dash for its recipients and counts as merely
    // uploaded. It is row 0 because, at equal creation times, the higher id comes first.
    EXPECT_EQ(draft->text(3), QString::fromUtf8("—"));
    EXPECT_EQ(draft->text(4), QString::fromUtf8("已上传"));
    QTreeWidgetItem* report = sent->topLevelItem(1);
    // Recipients are joined newest offer first, and the child rows follow the same order. One of
    // the two offers has state 2, hence 1/2.
    EXPECT_EQ(report->text(3), QString::fromUtf8("王五、李四"));
    EXPECT_EQ(report->text(4), QString::fromUtf8("已下载 1/2"));
    ASSERT_EQ(report->childCount(), 2);
    EXPECT_EQ(report->child(1)->text(3), QString::fromUtf8("李四"));
    EXPECT_EQ(report->child(1)->text(4), QString::fromUtf8("已下载"));
    EXPECT_EQ(report->child(0)->text(4), QString::fromUtf8("已发送"));

    // wangwu fetches it too: the next refresh says so.
    shelltest::run_sql(peer->data() / "work.db", "update t_recv_files set state = 2 where id = 12");
    click(window(), "refresh");
    // The tree is asked again because item pointers taken before a refresh need not outlive it.
    // With both recipients at state 2 the fraction disappears and the plain text is shown.
    EXPECT_EQ(tree("sent")->topLevelItem(1)->text(4), QString::fromUtf8("已下载"));
}

// A recipient text has seven fields separated by tabs. The name comes last and takes all the rest,
// so a tab inside it survives. The sixth field is not part of the resulting Recipient.
TEST(FileManagerRules, RecipientTextsThatDoNotReadAreSkipped) {
    auto r = filemanager::read_recipient("602\t2\t110000\t2001\t1\t1709263800\t" + gbk("张\t三"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 602);
    EXPECT_EQ(r->second, (filemanager::Recipient{2, "110000", 2001, gbk("张\t三"), 1}));
    // In turn: nothing at all, a missing name, a file id that is no number, an unknown state 7,
    // and a user id with a letter after its digits. Each gives an empty result and not a
    // half-filled recipient.
    for (const char* bad : {"", "602\t2\t110000\t2001\t1\t1709263800", "x\t2\t1\t2\t1\t0\tn",
                            "602\t2\t110000\t2001\t7\t0\tn", "602\t2\t110000\t20a\t1\t0\tn"})
        EXPECT_FALSE(filemanager::read_recipient(bad)) << bad;
}

}  // namespace
