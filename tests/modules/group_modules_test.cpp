// The new group name and the group data editor: their records, and an administrator's edit
// stored on a real group server through the host's slot 96.
#include <sqlite3.h>
#include <QComboBox>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTextBrowser>

#include "group/keys.h"
#include "group/operations.h"
#include "group/pool.h"
#include "group/requests.h"
#include "group/services.h"
#include "group/threads.h"
#include "group_edit.h"
#include "group_history.h"
#include "group_messages.h"
#include "group_name.h"
#include "module_env.h"
#include "waiting_target.h"

using namespace modtest;
using platform::gbk;

namespace {

// Appends the low n bytes of v, highest byte first, whatever the machine's own order: be(s, 2, 2)
// adds 00 02. n must be at most 4, since v has 32 bits.
void be(std::string& s, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Format 2 kind 1: size number, COLORREF, the text.
std::string styled(const char* utf8, uint32_t size, uint32_t colour) {
    // Lengths count GBK bytes, not characters, so the text is converted first. The length is
    // written twice, in 2 and then in 4 bytes, after which the text begins at offset 18. Six
    // Chinese characters give a length of 12.
    std::string t = gbk(utf8), c;
    be(c, 2, 2);
    be(c, 1, 2);
    be(c, size, 4);
    be(c, colour, 4);
    be(c, static_cast<uint32_t>(t.size()), 2);
    be(c, static_cast<uint32_t>(t.size()), 4);
    return c + t;
}
// Builds an event message with a 12-byte header before the notice. The tests cut the result at 7
// and at 12 bytes, which fall inside the first length and just before the notice, so a change to
// this layout moves those cuts.
std::string event(uint32_t number, const char* utf8) {
    std::string t = gbk(utf8), c;
    be(c, 1, 2);
    be(c, number, 2);
    be(c, static_cast<uint32_t>(t.size()), 4);  // the notice's length, then the notice as a text
    be(c, static_cast<uint32_t>(t.size()), 4);
    return c + t;
}

// Fills the record a caller hands to the editor. Everything not set here is zero, including
// result, so a test can tell whether the editor wrote it. Texts are GBK and must fit their fixed
// fields together with the closing zero. Role 1 is used for an administrator and 2 for a member.
qz_group_edit_request request(int32_t group_id, const char* name, const char* bulletin,
                              int32_t role) {
    qz_group_edit_request r{};
    r.mode = QZ_GROUP_EDIT_MODE;
    r.group_id = group_id;
    std::strcpy(r.name, gbk(name).c_str());
    std::strcpy(r.bulletin, gbk(bulletin).c_str());
    std::strcpy(r.ctime, "2024-03-01 09:30:00");
    r.role = role;
    return r;
}

TEST(GroupName, OnlyAConfirmedNameIsWrittenAndAnEmptyOneIsRefused) {
    qz_group_name_record r{};
    // The steps are registered before run(), which returns only after the window is closed; they
    // operate the window while run() is still waiting.
    when_window([](QWidget* w) {
        type(w, "text", "预算编制组");
        click(w, "cancel");
    });
    EXPECT_EQ(groupname::run(0, reinterpret_cast<intptr_t>(&r)), 0);
    EXPECT_EQ(r.confirmed, 0);
    EXPECT_EQ(r.name[0], 0);

    QString said;
    when_window([&](QWidget* w) {
        // Spaces alone count as an empty name. The refusal leaves the window open, so the same
        // steps can type a proper name, whose outer spaces are then trimmed before it is stored.
        type(w, "text", "   ");
        answer_box(w, &said);
        click(w, "ok");
        type(w, "text", " 预算编制组 ");
        uitest::save_screenshot(w, "module_group_name.png");
        click(w, "ok");
    });
    EXPECT_EQ(groupname::run(0, reinterpret_cast<intptr_t>(&r)), 1);
    EXPECT_EQ(said, QString::fromUtf8("群组名称不能为空！"));
    EXPECT_EQ(r.confirmed, 1);
    EXPECT_EQ(std::string(r.name), gbk("预算编制组"));
    // This character takes two bytes in GBK, so 26 of them make 52 bytes and are refused, while 25
    // make 50 and pass.
    EXPECT_TRUE(groupname::refusal(QString(26, QChar(0x7ec4))).contains(QString::fromUtf8("过长")));
    EXPECT_TRUE(groupname::refusal(QString(25, QChar(0x7ec4))).isEmpty());
}

TEST(GroupEdit, AMemberOnlyViewsAndNothingIsReported) {
    auto r = request(7, "预算编制组", "周五下午三点开会", 2);
    when_window([](QWidget* w) {
        EXPECT_TRUE(child<QLineEdit>(w, "name")->isReadOnly());
        EXPECT_TRUE(child<QPlainTextEdit>(w, "bulletin")->isReadOnly());
        EXPECT_EQ(child<QPlainTextEdit>(w, "bulletin")->toPlainText(),
                  QString::fromUtf8("周五下午三点开会"));
        // A member gets no button to confirm with, so the only way out is to close the window, and
        // run() returns 0.
        EXPECT_EQ(w->findChild<QPushButton*>(QStringLiteral("ok")), nullptr);
        uitest::save_screenshot(w, "module_group_edit_member.png");
        click(w, "cancel");
    });
    EXPECT_EQ(groupedit::run(reinterpret_cast<intptr_t>(&r), 0), 0);
    EXPECT_EQ(r.result, 0);
    auto other = request(7, "x", "", 1);
    // No window steps are registered for this call: another mode must be turned away with -1
    // before any window is shown.
    other.mode = 2;
    EXPECT_EQ(groupedit::run(reinterpret_cast<intptr_t>(&other), 0), -1);
    EXPECT_EQ(groupedit::failure_text(-2), QString::fromUtf8("连接服务器失败，请稍后重试！"));
    EXPECT_EQ(groupedit::failure_text(5), QString::fromUtf8("修改群资料失败！"));
}

// Adds a real group server to the hosted module tests. Tests that talk to it call join_groups()
// first; the others leave group_server empty, which the teardown allows.
class GroupModulesHosted : public HostedModuleTest {
  protected:
    // Set in the constructor because the test framework runs SetUp after it, so the base class
    // already finds the flag there.
    GroupModulesHosted() { network = true; }
    void TearDown() override {
        // The order matters: the pool's connections end before the server they lead to, and the
        // server goes before the base class takes down the environment it was started in.
        group::destroy_pool();
        group_server.reset();
        HostedModuleTest::TearDown();
    }
    // Starts the group server and logs zhangsan in to it as start-up does.
    void join_groups() {
        group::reset_state();  // a group server of an earlier test may have left its key
        group_server = qztest::start_group_server(net);
        group::install_services();
        // The key comes from the running server's own data folder, so the server must be started
        // first and the key loaded before the login.
        ASSERT_EQ(group::load_server_key_file(group_server->data() / "292"), 0);
        testsupport::WaitingTarget target;
        // The address is looked up on a thread of its own. The wait below holds the login back
        // until the address has been stored, and target has to live until that message arrives.
        auto* finder = new group::GetGroupAddrTh(&target);
        finder->start();
        ASSERT_TRUE(target.wait_for(platform::msg_group_address_stored, 1));
        const auto& a = peer->account("zhangsan");
        ASSERT_TRUE(group::group_login("1", a.division, gbk("北京市"), "1001", gbk(a.user_code),
                                       gbk(a.user_name)));
    }
    std::unique_ptr<qztest::Peer> group_server;
};

TEST_F(GroupModulesHosted, TheNewGroupNameComesFromTheDownloadedModule) {
    qz_group_name_record r{};
    when_window([](QWidget* w) {
        type(w, "text", "决算组");
        click(w, "ok");
    });
    // The same record as in the direct test, now passed through the host to the loaded module: the
    // result and the filled fields must come back unchanged across that boundary.
    EXPECT_EQ(host().run(groupname::code, 0, reinterpret_cast<intptr_t>(&r)), 1);
    EXPECT_TRUE(downloaded("qzgroupname.so"));
    EXPECT_EQ(std::string(r.name), gbk("决算组"));
    EXPECT_EQ(r.confirmed, 1);
}

TEST_F(GroupModulesHosted, AnAdministratorsEditIsStoredOnTheGroupServer) {
    join_groups();
    int id = -1;
    std::string ctime;
    // The group has to exist on the server first; the id it returns is what the edit request
    // refers to.
    ASSERT_EQ(group::createGroup(gbk("预算编制组"), &id, &ctime), 0);
    auto r = request(id, "预算编制组", "", 1);

    when_window([](QWidget* w) {
        type(w, "name", "预算编制一组");
        child<QPlainTextEdit>(w, "bulletin")
            ->setPlainText(QString::fromUtf8("周五下午三点在三楼会议室开会"));
        uitest::save_screenshot(w, "module_group_edit.png");
        click(w, "ok");
    });
    EXPECT_EQ(host().run(groupedit::code, reinterpret_cast<intptr_t>(&r), 0), 1);
    EXPECT_TRUE(downloaded("qzgroupedit.so"));
    EXPECT_EQ(r.result, 1);
    // The caller's record carries the new name back, so the caller can update its own display
    // without asking the server.
    EXPECT_EQ(std::string(r.name), gbk("预算编制一组"));

    // Read back from the group server, since the record alone would not prove that anything was
    // stored. The call hands over an object the caller owns, hence the delete once its fields are
    // checked.
    group::OwnedRecord* got = nullptr;
    ASSERT_EQ(group::loadGroupInfoById(id, &got), 0);
    auto* info = dynamic_cast<group::GroupInfo*>(got);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->group_name, gbk("预算编制一组"));
    EXPECT_EQ(info->group_bulletin, gbk("周五下午三点在三楼会议室开会"));
    delete got;

    // Unchanged data sends nothing and reports nothing.
    auto same = request(id, "预算编制一组", "周五下午三点在三楼会议室开会", 1);
    when_window([](QWidget* w) { click(w, "ok"); });
    // 0 means that nothing was changed, even though the window was confirmed with its ok button.
    EXPECT_EQ(host().run(groupedit::code, reinterpret_cast<intptr_t>(&same), 0), 0);
    EXPECT_EQ(same.result, 0);
    EXPECT_TRUE(prompts.boxes().empty());
}

// Slot 104's records as a C list: what each kind shows, and what shows nothing.
TEST(GroupHistory, MessagesBecomeLinesOfTheirDayAndSender) {
    struct Row {
        const char* sender;
        std::string content;
        const char* ctime;
        int32_t flag;
    };
    // Only the first three rows give a line. The rest are an unknown event number, an unknown
    // kind, two events cut short and one with a single length field, and each is skipped without
    // upsetting its neighbours. Contents with zero bytes are built with an explicit length, as a
    // plain literal would end at the first zero.
    const std::vector<Row> rows = {
        {"张三", styled("周五交预算表", 15, 0x0000FF), "2024-03-01 09:30:00", 1},
        {"李四", std::string("\x00\x01", 2) + gbk("收到\r\n\r\n明天交"), "2024-03-02 10:00:00", 1},
        {"李四", event(1, "李四加入了群组"), "2024-03-02 10:01:00", 2},
        {"李四", event(9, "不认识的事件"), "2024-03-02 10:02:00", 2},
        {"李四", std::string("\x00\x07", 2), "2024-03-02 10:03:00", 1},
        {"李四", event(1, "x").substr(0, 7), "2024-03-02 10:04:00", 2},
        {"李四", event(1, "x").substr(0, 12), "2024-03-02 10:05:00", 2},          // notice cut off
        {"李四", std::string("\0\1\0\1\0\0\0\1x", 9), "2024-03-02 10:06:00", 2},  // short form
    };
    // All names are converted before any pointer is taken. Adding to the vector may move its
    // strings, and the c_str() pointers stored in the messages would then be stale.
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(gbk(r.sender));
    std::vector<qz_group_message> messages;
    for (size_t i = 0; i < rows.size(); ++i) {
        qz_group_message m{};
        m.user.user_name = names[i].c_str();
        m.msg = rows[i].content.data();
        // The length travels with the content because a message holds zero bytes and cannot be
        // measured as a C string.
        m.msg_length = static_cast<int32_t>(rows[i].content.size());
        m.ctime = rows[i].ctime;
        m.flag = rows[i].flag;
        messages.push_back(m);
    }
    std::vector<qz_record*> items;
    // These pointers are taken in a second loop, when messages has its final size and its elements
    // no longer move.
    for (auto& m : messages) items.push_back(reinterpret_cast<qz_record*>(&m));
    const qz_record_list list{static_cast<int32_t>(items.size()), items.data()};

    const auto lines = group_history::lines_of(list, gbk("张三"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].day, QStringLiteral("2024-03-01"));
    // A line is own when its sender equals the name passed in, compared here in GBK.
    EXPECT_TRUE(lines[0].own);
    EXPECT_EQ(lines[0].content.kind, qzkit::ChatContent::styled_text);
    EXPECT_EQ(lines[0].content.colour, 0x0000FFu);
    EXPECT_EQ(lines[1].sender, QString::fromUtf8("李四"));
    EXPECT_FALSE(lines[1].own);
    EXPECT_EQ(lines[1].content.text, QString::fromUtf8("收到\n\n明天交"))
        << "one break per line end";
    EXPECT_EQ(lines[2].content.text, QString::fromUtf8("李四加入了群组"));
    // An event is listed under its sender like a message, and the day is the date part of its
    // time.
    EXPECT_FALSE(lines[2].own);
    EXPECT_EQ(lines[2].when, QStringLiteral("2024-03-02 10:01:00"));
    // Without an own name nothing is own.
    EXPECT_FALSE(group_history::lines_of(list, "")[0].own);
}

TEST_F(GroupModulesHosted, TheGroupHistoryShowsAGroupsMessagesByDayAndClosesWithItsWindow) {
    join_groups();
    config().set("user_name", gbk("张三"));
    int budget = -1, accounts = -1;
    std::string ctime;
    ASSERT_EQ(group::createGroup(gbk("预算编制组"), &budget, &ctime), 0);
    ASSERT_EQ(group::createGroup(gbk("决算组"), &accounts, &ctime), 0);
    // One styled and one plain message go to the first group, so both forms must show up in one
    // day's view. The message to the second group is there to prove that the groups are kept
    // apart.
    ASSERT_EQ(group::sendGroupMsg(
                  budget, styled("各位：周五下午三点在三楼会议室讨论明年预算。", 15, 0x0000FF)),
              0);
    ASSERT_EQ(group::sendGroupMsg(budget, std::string("\x00\x01", 2) + gbk("请带上各科室的预算表")),
              0);
    ASSERT_EQ(group::sendGroupMsg(accounts, styled("决算组的事", 12, 0)), 0);
    {  // An earlier day's message of another member, as the group server keeps it.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((group_server->data() / "group.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        // Inserted directly because sending can only produce messages of the logged-in user at the
        // present time, and the day list needs a second day and a second sender.
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "insert into grp_msg(group_id, sid, dcode, dname, uid, code,"
                                     " name, msg, ctime, flag) values (?1, 1, '110000', ?2, 1002,"
                                     " 'lisi', ?3, ?4, '2024-02-28 16:05:00', 1)",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        const std::string dname = gbk("北京市"), name = gbk("李四"),
                          msg = styled("预算表初稿已经发到群里，请大家看看。", 12, 0x008000);
        sqlite3_bind_int(st, 1, budget);
        sqlite3_bind_text(st, 2, dname.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        // Bound as a blob with its length, since the header holds zero bytes and a text bound with
        // -1 would stop at the first one.
        sqlite3_bind_blob(st, 4, msg.data(), static_cast<int>(msg.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }

    // Finds the visible history window or returns null, so it serves both to get the window and to
    // check later that it stayed open or closed.
    auto window = [] {
        QWidget* w = nullptr;
        for (auto* t : QApplication::topLevelWidgets())
            if (t->objectName() == QStringLiteral("group_history") && t->isVisible()) w = t;
        return w;
    };
    EXPECT_EQ(host().run(group_history::code, QZ_GROUP_HISTORY_OPEN, budget), 0);
    EXPECT_TRUE(downloaded("qzgroup_history.so"));
    QWidget* w = window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("群组“预算编制组”的会话记录"));
    EXPECT_EQ(child<QComboBox>(w, "group")->count(), 2);
    auto* days = child<QListWidget>(w, "days");
    // Days run from oldest to newest, with the number of messages in brackets; the two sent above
    // fall on the later day.
    ASSERT_EQ(days->count(), 2);
    EXPECT_TRUE(days->item(0)->text().startsWith(QStringLiteral("2024-02-28")));
    EXPECT_TRUE(days->item(1)->text().endsWith(QString::fromUtf8("（2）")));
    // No day has been chosen yet, so this is what the window shows on opening: the latest day of
    // the requested group only.
    QString shown = child<QTextBrowser>(w, "view")->toPlainText();
    EXPECT_TRUE(shown.contains(QString::fromUtf8("张三 "))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QString::fromUtf8("讨论明年预算")));
    EXPECT_TRUE(shown.contains(QString::fromUtf8("请带上各科室的预算表")));
    EXPECT_FALSE(shown.contains(QString::fromUtf8("决算组的事")));
    uitest::save_screenshot(w, "module_group_history.png");

    type(w, "search", "初稿");
    click(w, "find");
    // A search narrows the day list to days with a match and shows the message found, here the one
    // from February.
    ASSERT_EQ(days->count(), 1);
    shown = child<QTextBrowser>(w, "view")->toPlainText();
    EXPECT_TRUE(shown.contains(QString::fromUtf8("李四 2024-02-28 16:05:00")));

    // The other group, chosen in the window; closing for a group it does not show keeps it.
    type(w, "search", "");
    // The entry is found by the group id stored with it, so the test does not depend on the order
    // of the groups in the box.
    child<QComboBox>(w, "group")->setCurrentIndex(child<QComboBox>(w, "group")->findData(accounts));
    EXPECT_TRUE(
        child<QTextBrowser>(w, "view")->toPlainText().contains(QString::fromUtf8("决算组的事")));
    EXPECT_EQ(host().run(group_history::code, QZ_GROUP_HISTORY_CLOSE, budget), 0);
    EXPECT_NE(window(), nullptr);
    // Opened again from the first group's chat window, it shows that group.
    EXPECT_EQ(host().run(group_history::code, QZ_GROUP_HISTORY_OPEN, budget), 0);
    // The same widget is expected: opening again switches the existing window to the group and
    // does not create a second one.
    EXPECT_EQ(window(), w);
    EXPECT_EQ(child<QComboBox>(w, "group")->currentData().toInt(), budget);
    // Closing with group 0 applies whichever group is shown, unlike the earlier call that named a
    // group. Pending events are then processed so that the closing has taken effect before the
    // check.
    EXPECT_EQ(host().run(group_history::code, QZ_GROUP_HISTORY_CLOSE, 0), 0);
    QApplication::processEvents();
    EXPECT_EQ(window(), nullptr);
    EXPECT_TRUE(prompts.boxes().empty());
}

}  // namespace
