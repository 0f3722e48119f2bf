// The demo's two applications, each run by the real host as the applications page runs it:
// the address book over both servers of a network, and the file report of the user's files.
#include <QDateTime>
#include <QLabel>
#include <QTreeWidget>
#include <fstream>

#include "address_book.h"
#include "file_report.h"
#include "module_env.h"
#include "shell_env.h"
#include "wsclient/crypto.h"

using namespace modtest;
using platform::gbk;

namespace {

QWidget* open_window(const char* name) {
    for (auto* w : QApplication::topLevelWidgets())
        if (w->objectName() == QString::fromUtf8(name) && w->isVisible()) return w;
    return nullptr;
}

// The rows of a tree widget, each as its column texts joined by "|".
std::vector<std::string> rows(QTreeWidget* t) {
    std::vector<std::string> out;
    for (int i = 0; t && i < t->topLevelItemCount(); ++i) {
        QStringList cells;
        for (int c = 0; c < t->columnCount(); ++c) cells << t->topLevelItem(i)->text(c);
        out.push_back(cells.join(QStringLiteral("|")).toStdString());
    }
    return out;
}

// Runs application module code as a click on the applications page does.
int32_t open_application(shell::ModuleHost& host, int32_t code, const char* utf8_name) {
    const shell::AppEntry entry{"1", gbk(utf8_name), std::to_string(code), "0", "0", "0"};
    qz_app_entry record = entry.record();
    return host.run(code, reinterpret_cast<intptr_t>(&record), 0);
}

class AddressBookHosted : public HostedModuleTest {
  protected:
    AddressBookHosted() { network = true; }
};

TEST_F(AddressBookHosted, EveryServerDivisionAndUserOfTheDirectoryIsThereAndFound) {
    EXPECT_EQ(open_application(host(), addressbook::code, "通讯录"), 0);
    EXPECT_TRUE(downloaded("qzaddressbook.so"));
    QWidget* w = open_window("address_book");
    ASSERT_NE(w, nullptr) << "the window stays open after the call";
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("通讯录"));
    auto* tree = child<QTreeWidget>(w, "divisions");
    ASSERT_EQ(tree->topLevelItemCount(), 2) << "both servers of the directory";
    QTreeWidgetItem* own = tree->topLevelItem(0);
    QTreeWidgetItem* other = tree->topLevelItem(1);
    EXPECT_EQ(own->data(0, Qt::UserRole).toInt(), 1);
    EXPECT_GE(own->childCount(), 2) << "the own server's divisions at once";
    other->setExpanded(true);
    ASSERT_EQ(other->childCount(), 2);
    EXPECT_EQ(other->child(0)->text(0), QString::fromUtf8("上海市（310000）"));

    emit tree->itemClicked(other->child(0), 0);
    const auto shanghai = rows(child<QTreeWidget>(w, "people"));
    ASSERT_FALSE(shanghai.empty());
    bool lisi = false;
    for (const auto& r : shanghai) lisi = lisi || r.starts_with("李四|lisi|上海市|");
    EXPECT_TRUE(lisi) << testing::PrintToString(shanghai);
    EXPECT_TRUE(child<QLabel>(w, "status")->text().startsWith(QString::fromUtf8("上海市：")));

    // A search looks through every server.
    type(w, "search", "ZHANG");
    click(w, "find");
    const auto found = rows(child<QTreeWidget>(w, "people"));
    ASSERT_EQ(found.size(), 2u) << testing::PrintToString(found);
    for (const auto& r : found) EXPECT_TRUE(r.starts_with("张三|zhangsan|")) << r;
    EXPECT_NE(found[0].find("|北京市|演示工作服务器1|"), std::string::npos) << found[0];
    EXPECT_NE(found[1].find("|上海市|演示工作服务器2|"), std::string::npos) << found[1];
    EXPECT_TRUE(found[0].ends_with("|在线")) << "zhangsan of server 1 is this session";
    uitest::save_screenshot(w, "application_address_book.png");

    type(w, "search", "无此人");
    click(w, "find");
    EXPECT_TRUE(rows(child<QTreeWidget>(w, "people")).empty());
    EXPECT_TRUE(child<QLabel>(w, "status")->text().contains(QString::fromUtf8("没有找到用户")));
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST(FileReportRules, FilesCountOnTheirLocalDayWithinTheLastThirtyDays) {
    const QDate today(2024, 3, 31);
    const int64_t now = QDateTime(today, QTime(10, 0)).toSecsSinceEpoch();
    auto at = [&](int days_back, QTime time) {
        filemanager::FileRow r;
        r.created = QDateTime(today.addDays(-days_back), time).toSecsSinceEpoch();
        return r;
    };
    const std::vector<filemanager::FileRow> received{
        at(0, QTime(0, 0, 1)),     // today, however early
        at(0, QTime(23, 0)),       // later today than now: still today
        at(1, QTime(23, 59, 59)),  // yesterday
        at(29, QTime(12, 0)),      // the first day shown
        at(30, QTime(12, 0)),      // one day too old
        at(-1, QTime(0, 30)),      // tomorrow
        filemanager::FileRow{}};   // no time at all
    const std::vector<filemanager::FileRow> sent{at(0, QTime(9, 0)), at(3, QTime(8, 0))};
    const auto counts = filereport::daily_counts(received, sent, now);
    ASSERT_EQ(counts.size(), 30u);
    struct Want {
        size_t index;
        int received, sent;
    } wants[] = {{29, 2, 1}, {28, 1, 0}, {26, 0, 1}, {0, 1, 0}};
    int all = 0;
    for (const auto& c : counts) all += c.received + c.sent;
    EXPECT_EQ(all, 6);
    for (const auto& w : wants) {
        EXPECT_EQ(counts[w.index].received, w.received) << w.index;
        EXPECT_EQ(counts[w.index].sent, w.sent) << w.index;
    }

    filemanager::FileRow a, b, c;
    a.received = b.received = true;
    a.size = 1024;
    b.size = 3 * 1024;
    b.state = 2;
    c.size = 2048 * 1024;
    const auto t = filereport::totals({a, b}, {c});
    EXPECT_EQ(
        filereport::totals_text(t),
        QString::fromUtf8("收到 2 个文件（4.00 KB），已下载 1 个；发出 1 个文件（2.00 MB）。"));
}

class FileReportHosted : public HostedModuleTest {};

TEST_F(FileReportHosted, TheUsersFilesAreTabledWithTheirStateAndSize) {
    // Seconds since 1970 at half a minute past the local midnight days_back days ago.
    auto day = [](int days_back) {
        return QDateTime(QDate::currentDate().addDays(-days_back), QTime(0, 0, 30))
            .toSecsSinceEpoch();
    };
    auto sql = [&](const std::string& s) { shelltest::run_sql(peer->data() / "work.db", s); };
    struct Stored {
        int id;
        const char* name;
        int size;
        int owner;  // 1001 zhangsan (sent), 1002 lisi
        int64_t created;
    } stored[] = {{801, "预算表.xlsx", 2048, 1002, day(0)},
                  {802, "决算说明.docx", 512, 1002, day(2)},
                  {803, "工作总结.pdf", 4096, 1001, day(1)},
                  {804, "去年的.txt", 10, 1001, day(400)}};
    for (const auto& s : stored) {
        const std::string bytes(static_cast<size_t>(s.size), 'x');
        std::ofstream(peer->data() / "files" / std::to_string(s.id), std::ios::binary) << bytes;
        sql("insert into SYS_UPFILE (id, filename, filesize, type, md5sum, path, owner_div, "
            "owner_user_id, created) values (" +
            std::to_string(s.id) + ", '" + gbk(s.name) + "', " + std::to_string(s.size) + ", 0, '" +
            wsclient::md5_hex(bytes) + "', '', '110000', " + std::to_string(s.owner) + ", " +
            std::to_string(s.created) + ")");
        if (s.owner == 1001) continue;
        sql("insert into t_recv_files (id, to_div, to_user_id, from_server_id, from_div, "
            "from_user_id, from_user_name, send_msg_id, file_id, file_md5, file_name, file_size, "
            "state, created) values (" +
            std::to_string(s.id) + ", '110000', 1001, 1, '110000', 1002, '" + gbk("李四") + "', " +
            std::to_string(s.id) + ", " + std::to_string(s.id) + ", '" + wsclient::md5_hex(bytes) +
            "', '" + gbk(s.name) + "', " + std::to_string(s.size) + ", " +
            (s.id == 801 ? "2" : "0") + ", " + std::to_string(s.created) + ")");
    }

    EXPECT_EQ(open_application(host(), filereport::code, "文件报表"), 0);
    EXPECT_TRUE(downloaded("qzfilereport.so"));
    QWidget* w = open_window("file_report");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("文件报表"));
    EXPECT_EQ(
        child<QLabel>(w, "summary")->text(),
        QString::fromUtf8("收到 2 个文件（2.50 KB），已下载 1 个；发出 2 个文件（4.01 KB）。"));
    const auto table = rows(child<QTreeWidget>(w, "files"));
    ASSERT_EQ(table.size(), 4u);
    EXPECT_TRUE(table[0].starts_with("收到|预算表.xlsx|2.00 KB|已下载|")) << table[0];
    EXPECT_TRUE(table[0].ends_with("|李四")) << table[0];
    EXPECT_TRUE(table[1].starts_with("发出|工作总结.pdf|4.00 KB|已上传|")) << table[1];
    EXPECT_TRUE(table[2].starts_with("收到|决算说明.docx|0.50 KB|新文件|")) << table[2];
    EXPECT_TRUE(table[3].starts_with("发出|去年的.txt|")) << "in the table, not in the chart";
    uitest::save_screenshot(w, "application_file_report.png");

    // Run again (the page's button clicked twice): the same window, read again.
    sql("delete from t_recv_files where id = 802");
    EXPECT_EQ(open_application(host(), filereport::code, "文件报表"), 0);
    EXPECT_EQ(open_window("file_report"), w);
    EXPECT_EQ(rows(child<QTreeWidget>(w, "files")).size(), 3u);
    EXPECT_TRUE(prompts.boxes().empty());
}

}  // namespace
