// The main window against a real work server: the friend tree and its menus, placement, the
// close box, tray and hot key, a stranger's message and a friend's presence through the
// polling thread, and pictures of the window and its dialogs.
#include <sqlite3.h>
#include <unistd.h>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <cstring>
#include <fstream>
#include <iterator>

#include "fake_modules.h"
#include "group/services.h"
#include "group_pushes.h"
#include "main_window_parts.h"
#include "peers.h"
#include "qzrt/threads.h"
#include "sdk/qzmodule.h"
#include "shell/chat/chat_rules.h"
#include "shell/poller.h"
#include "suite_peer.h"
#include "transfer/services.h"
#include "ui/main/friend_tree.h"
#include "ui/main/global_hotkey.h"
#include "ui/main/group_dialogs.h"
#include "ui/main/group_manager_dialog.h"
#include "ui/main/main_window.h"
#include "ui/update/about_box.h"
#include "ui_env.h"
#include "wsclient/connection.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"

using namespace uitest;
using platform::gbk;
using ui::FriendTree;
using ui::MainWindow;

namespace {

// The fixture pairs a real server and session with fake modules. A test places a function in
// modules.work under a module's id to play that module, then reads modules.runs and modules.log to
// see what the window asked for. Friends are prepared as rows in the server's database before
// open(), because the window has them in its book as soon as it is built.
class MainWindowTest : public qztest::SuitePeer<MainWindowTest, UiEnv> {
  protected:
    // The friend tables are emptied before the session opens, so a test starts with no rows but
    // those it inserts. The trigger named refuse is dropped here because a test that makes the
    // server refuse a statement may leave it in place.
    void SetUp() override {
        UiEnv::SetUp();
        transfer::install_services();
        sql("delete from t_friend");
        sql("delete from t_friend_group");
        sql("drop trigger if exists refuse");
        open_session_as(*peer, "zhangsan");
        config().set("ServerInfo@div", config().get("division", ""));
        config().set("user_enname", gbk("财政局"));
    }
    // The hooks are static and some capture locals of the test by reference, so they must not
    // outlast it. The poller goes before the window because it holds the window's message target
    // and a raw pointer to the window.
    void TearDown() override {
        ui::ChooseGroupDialog::hook = nullptr;
        ui::AddGroupDialog::hook = nullptr;
        poller.reset();
        window.reset();
        UiEnv::TearDown();
    }
    // Writes beside the running server.
    void sql(const std::string& text) { work_sql(*peer, text); }
    // Groups 同事 (with 李四 and 王五) and 领导 (empty), 赵六 in 我的好友, 孙七 a stranger.
    void demo_friends() {
        // Both groups belong to user 1001, the person logged in as zhangsan. Only groups 11 and 12
        // need rows here: 0 (我的好友) and -1 (陌生人) are shown without being stored.
        sql("insert into t_friend_group values (11, 1001, '110000', '" + gbk("同事") + "')");
        sql("insert into t_friend_group values (12, 1001, '110000', '" + gbk("领导") + "')");
        // As if the groups had come from the sequence.
        sql("update qz_sequence set next = 13 where name = 'SEQ_FRIEND_GROUP_ID'");
        // Writes one friend of user 1001: the owner and the owner's division, the group, then the
        // friend's server, division, id, name and remark. User 1006 is placed in division 110101,
        // the others in 110000. With add(11, 1003, "王五", "老王") the tree shows the remark 老王, while
        // friend_named still finds the friend as 王五.
        auto add = [&](int group, int user, const char* name, const char* remark) {
            sql("insert into t_friend values (1001, '110000', " + std::to_string(group) + ", 1, '" +
                (user == 1006 ? std::string("110101") : std::string("110000")) + "', " +
                std::to_string(user) + ", '" + gbk(name) + "', '" + gbk(remark) + "')");
        };
        add(11, 1002, "李四", "");
        add(11, 1003, "王五", "老王");
        add(0, 1004, "赵六", "");
        add(-1, 1006, "孙七", "");
    }
    // Builds the window with a stop_polling that writes to modules.log, so tests can check its
    // place among the module calls. On a second call the new window is built before the assignment
    // destroys the old one; a test that needs the old one gone first resets window itself.
    MainWindow& open(bool tray = true, ui::ChatWindowFactory chats = {}) {
        MainWindow::Parts parts = test_window_parts(modules, &ended);
        parts.chat_windows = std::move(chats);
        parts.stop_polling = [this] { modules.log.push_back("stop_polling"); };
        parts.tray_available = [tray] { return tray; };
        window = std::make_unique<MainWindow>(std::move(parts));
        return *window;
    }
    // Another client logged in as code, kept open for the test. Its login writes the
    // session values of this process: the window's own are put back.
    std::unique_ptr<wsclient::WorkConnection> other(const std::string& code) {
        // These are the session values that the second login overwrites. A key missing from this
        // list would leave the other person's value in force for the window under test.
        const char* keys[] = {"workserver_id", "user_id",         "user_name",
                              "user_type",     "workserver_name", "set_year"};
        std::vector<std::string> mine;
        for (const char* k : keys) mine.push_back(value(k));
        const auto& a = peer->account(code);
        auto c = std::make_unique<wsclient::WorkConnection>(peer->host(), peer->port());
        c->open_session(gbk(a.division), gbk(a.user_code), stored_form(a.password));
        // mine was filled in the order of keys, so the same index pairs each value with its key.
        for (size_t i = 0; i < mine.size(); ++i) config().set(keys[i], mine[i]);
        return c;
    }
    // Needs an open window, whose message target and address are handed to the poller. A later
    // open() does not redirect a running poller.
    void start_polling() {
        shell::PollWindows w;
        w.main_window = &window->messages();
        MainWindow* target = window.get();
        w.presence = [target](const wsclient::PresenceNotice& p) {
            // The notice arrives on the polling thread, while widgets may be touched only on the
            // main one. Invoking through qApp queues the call to the main thread, and the notice
            // is captured by value so that it is still there when the call runs.
            QMetaObject::invokeMethod(qApp, [target, p] {
                target->set_state(p.server_id, p.division, p.user_id, p.state);
            });
        };
        poller = std::make_unique<shell::Poller>(*wsclient::session_connection(), w);
        poller->start();
    }
    // Gives the first column of a group's rows in the order shown, so comparing the result checks
    // both the sorting and the contents.
    QStringList labels(QTreeWidgetItem* group) {
        QStringList out;
        for (int i = 0; i < group->childCount(); ++i) out << group->child(i)->text(0);
        return out;
    }
    QStringList group_labels() {
        QStringList out;
        for (int i = 0; i < window->tree()->topLevelItemCount(); ++i)
            out << window->tree()->topLevelItem(i)->text(0);
        return out;
    }
    // Compares the user name in GBK and not the remark, so the friend shown as 老王 is found as 王五.
    // The result points into the book and is null when nobody has that name; it must not be used
    // after the friend is deleted.
    shell::Friend* friend_named(const char* name) {
        for (const auto& f : window->book().friends())
            if (f->friend_user_name == gbk(name)) return f.get();
        return nullptr;
    }
    // Finds an entry by the command number kept in its data. Entries of submenus are not searched,
    // and null is returned when the menu lacks the command.
    QAction* action(QMenu* m, int command) {
        for (QAction* a : m->actions())
            if (a->data().toInt() == command) return a;
        return nullptr;
    }
    // popup() returns at once, where exec() would wait for a choice; processing events then lets
    // the menu be drawn before the picture is taken.
    void save_menu(QMenu* m, const char* name) {
        m->popup(QPoint(0, 0));
        QCoreApplication::processEvents();
        save_screenshot(m, name);
        m->hide();
    }

    // Declared before the window, which keeps a pointer to it, so it is destroyed after the
    // window.
    qztest::FakeModules modules;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<shell::Poller> poller;
    // Counts the ends of the application over all windows of a test, since each window built by
    // open() is given the same counter.
    int ended = 0;
};

// With both friend tables empty, the groups shown are those the window supplies itself. The title
// joins the user's name to the user_enname value that SetUp stored.
TEST_F(MainWindowTest, NoStoredGroupsShowsExactlyTheTwoDefaultGroups) {
    MainWindow& w = open();
    EXPECT_EQ(group_labels(), (QStringList{"我的好友", "陌生人"}));
    EXPECT_EQ(w.windowTitle(), QStringLiteral("张三 - 财政局"));
    EXPECT_EQ(w.tabs()->count(), 3);
    EXPECT_EQ(w.tabs()->tabText(1), QStringLiteral("应用"));
    EXPECT_TRUE(w.findChild<QWidget*>("237"));
    EXPECT_TRUE(w.findChild<QWidget*>("290"));
    for (auto [id, tip] : {std::pair{1014, "添加好友"}, std::pair{1019, "文件管理"},
                           std::pair{1041, "选项"}, std::pair{1011, "退出"}})
        EXPECT_EQ(control(&w, id)->toolTip(), QString::fromUtf8(tip));
}

// A stored size of 100×100 is raised to 270×325, and with no position stored the window stands at
// (5, 20). A stored left of 5000 lies beyond the 1920 wide screen, so it becomes 1920 - 300 =
// 1620, where the window's right edge meets the screen's.
TEST_F(MainWindowTest, StoredPlaceIsClampedAndGrownToTheMinimum) {
    config().set("zhangsanConfig#width", "100");
    config().set("zhangsanConfig#height", "100");
    MainWindow& w = open();
    EXPECT_EQ(w.size(), QSize(270, 325));
    EXPECT_EQ(w.pos(), QPoint(5, 20));
    window.reset();
    config().set("zhangsanConfig#left", "5000");
    config().set("zhangsanConfig#width", "300");
    config().set("zhangsanConfig#height", "400");
    MainWindow& again = open();
    EXPECT_EQ(again.pos(), QPoint(1920 - 300, 20));
    EXPECT_EQ(again.size(), QSize(300, 400));
}

TEST_F(MainWindowTest, TheCloseBoxHidesWithoutTheHintAndTheHotKeyShowsTheWindowAgain) {
    // A closehint of 0 keeps the prompt from appearing, and a closeset of 1 makes the close box
    // hide the window instead of quitting, which is why ended stays 0 throughout.
    config().set("zhangsanConfig#closehint", "0");
    config().set("zhangsanConfig#closeset", "1");
    for (bool tray : {true, false}) {
        MainWindow& w = open(tray);
        w.show();
        QCoreApplication::processEvents();
        w.close();
        QCoreApplication::processEvents();
        // Without a tray the window is minimised instead, so that it can be found again.
        if (tray)
            EXPECT_FALSE(w.isVisible());
        else
            EXPECT_TRUE(w.isVisible() && w.isMinimized());
        // No letter has been stored, so this is the default one.
        EXPECT_EQ(w.hotkey()->letter(), 'D');
        // press() triggers the hot key from code, so no key combination has to reach the window
        // system.
        w.hotkey()->press();
        QCoreApplication::processEvents();
        EXPECT_TRUE(w.isVisible());
        EXPECT_FALSE(w.isMinimized());
        EXPECT_EQ(ended, 0);
    }
}

TEST_F(MainWindowTest, TheTrayHasTheUsersTooltipAndItsMenuNamesTheHotKey) {
    MainWindow& w = open();
    EXPECT_EQ(w.tray()->toolTip(), QStringLiteral("飞梭平台 张三"));
    QMenu* m = w.tray_menu();
    ASSERT_FALSE(m->actions().isEmpty());
    EXPECT_EQ(m->actions().first()->text(), QStringLiteral("显示/隐藏(&A)\tCtrl+Alt+D"));
    // After options the letter is read again from the key start-up read.
    config().set("zhangsanConfig#hotkey", "K");
    // No work is set for the options module, so the fake only records the run. The new letter was
    // already stored above, and the window takes it up once the module returns, both in the menu
    // text and in the hot key itself.
    control<QToolButton>(&w, MainWindow::button_options)->click();
    EXPECT_EQ(modules.runs, std::vector<int32_t>{shell::module_options});
    EXPECT_EQ(w.tray_menu()->actions().first()->text(),
              QStringLiteral("显示/隐藏(&A)\tCtrl+Alt+K"));
    EXPECT_EQ(w.hotkey()->letter(), 'K');
    save_menu(w.tray_menu(), "main_tray_menu.png");
}

TEST_F(MainWindowTest, TheTrayMenusAboutOpensTheAboutBoxWithTheVersions) {
    MainWindow& w = open();
    QAction* about = action(w.tray_menu(), MainWindow::cmd_about);
    ASSERT_TRUE(about);
    EXPECT_EQ(about->text(), QStringLiteral("关于(&A)..."));
    QString shown;
    // The about box is modal and trigger() does not return until it closes, so the check is queued
    // beforehand and runs inside the box's own event loop.
    QTimer::singleShot(0, &w, [&] {
        if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            if (auto* text = box->findChild<QLabel*>(QString::number(ui::AboutBox::version_text)))
                shown = text->text();
            // Accepted even when the label is not found: otherwise the box would stay open and
            // trigger() would never return. The test then fails on the empty text instead of
            // hanging.
            box->accept();
        }
    });
    about->trigger();
    EXPECT_EQ(shown, QStringLiteral("飞梭平台标准版本3.1.75"));
}

// 李四 is logged in before the window opens and no poller is started, so the online state has to
// come from the window's own presence query. Its answer may take time, hence the wait before the
// rows are compared.
TEST_F(MainWindowTest, TheTreeShowsGroupsWithOnlineFriendsFirstAndItsMenusFollowTheRows) {
    demo_friends();
    auto lisi = other("lisi");  // online on the other client
    MainWindow& w = open();
    w.show();
    EXPECT_EQ(group_labels(), (QStringList{"我的好友", "同事", "领导", "陌生人"}));
    QTreeWidgetItem* colleagues = w.tree()->group_row(11);
    ASSERT_TRUE(wait_until([&] { return friend_named("李四")->online_state == 1; }));
    EXPECT_EQ(labels(colleagues), (QStringList{"李四", "老王"}));
    EXPECT_EQ(labels(w.tree()->group_row(-1)), QStringList{"孙七"});
    save_screenshot(&w, "main_window.png");

    // A friend row: menu 155 with the groups to move to.
    QMenu* m = w.context_menu(w.tree()->friend_row(friend_named("王五")));
    EXPECT_EQ(m->objectName(), "155");
    EXPECT_EQ(m->defaultAction(), action(m, MainWindow::cmd_send_message));
    // The last entry carries the submenu of target groups. 王五 is in 同事, so that group is left out,
    // and so are the strangers, which leaves 我的好友 and 领导.
    QMenu* move = m->actions().last()->menu();
    ASSERT_TRUE(move);
    QStringList targets;
    for (QAction* a : move->actions()) targets << a->text();
    EXPECT_EQ(targets, (QStringList{"我的好友", "领导"}));
    save_menu(m, "main_friend_menu.png");
    save_menu(move, "main_friend_move_menu.png");

    // Group rows: the default groups keep theirs, a group with friends cannot go.
    struct Case {
        // A null row stands for a click beside the rows. It gets the group menu too, with only
        // adding a group open to it among the commands checked here.
        QTreeWidgetItem* row;
        bool rename, remove;
    } cases[] = {{w.tree()->group_row(0), false, false},
                 {w.tree()->group_row(-1), false, false},
                 {colleagues, true, false},
                 {w.tree()->group_row(12), true, true},
                 {nullptr, false, false}};
    for (const auto& c : cases) {
        QMenu* g = w.context_menu(c.row);
        EXPECT_EQ(g->objectName(), "164");
        EXPECT_EQ(action(g, MainWindow::cmd_rename_group)->isEnabled(), c.rename);
        // Deleting depends on the group being empty: 同事 holds two friends and may only be renamed,
        // while 领导 has none and allows both.
        EXPECT_EQ(action(g, MainWindow::cmd_delete_group)->isEnabled(), c.remove);
        EXPECT_TRUE(action(g, MainWindow::cmd_add_group)->isEnabled());
    }
    w.context_menu(colleagues);
    save_menu(w.context_menu(colleagues), "main_group_menu.png");
}

// A move has to change the book, the tree and the database together. When the server refuses the
// statement, the friend must stay in the old group in the book and in the tree, and the person
// must be told.
TEST_F(MainWindowTest, MovingAFriendByMenuOrDragRunsTheStatementAndARefusalLeavesTheRow) {
    demo_friends();
    MainWindow& w = open();
    shell::Friend* wang = friend_named("王五");
    w.tree()->setCurrentItem(w.tree()->friend_row(wang));
    // The menu is built first because a move command is a position in the list of groups it
    // offers. For a friend in 同事 that list is 我的好友, 领导, so first_command + 1 means 领导.
    w.context_menu(w.tree()->currentItem());
    w.run_command(shell::MoveMenu::first_command + 1);  // 领导
    EXPECT_EQ(wang->friend_group_id, 12);
    EXPECT_EQ(labels(w.tree()->group_row(12)), QStringList{"老王"});
    EXPECT_EQ(qztest::work_db_rows(
                  peer->data(), "select friend_group_id from t_friend where friend_user_id = 1003"),
              (std::vector<std::vector<std::string>>{{"12"}}));

    // Dropped on 我的好友: moved; on the strangers: not offered.
    w.tree()->setCurrentItem(w.tree()->friend_row(wang));
    EXPECT_TRUE(w.tree()->on_drop(wang, 0));
    EXPECT_EQ(labels(w.tree()->group_row(0)), (QStringList{"老王", "赵六"}));
    // raise(abort) makes the next update of t_friend fail inside the database, so the refusal
    // travels back from the server as a real error. The trigger stays until the next SetUp drops
    // it.
    sql("create trigger refuse before update on t_friend begin select raise(abort, 'refused'); "
        "end");
    EXPECT_FALSE(w.tree()->on_drop(wang, 11));
    EXPECT_EQ(wang->friend_group_id, 0);
    EXPECT_EQ(labels(w.tree()->group_row(0)), (QStringList{"老王", "赵六"}));
    EXPECT_TRUE(labels(w.tree()->group_row(11)).contains("李四"));
    EXPECT_EQ(prompts.boxes().size(), 1u);  // the refusal was shown
}

// The message takes the whole way: the second client sends it to the server, the poller receives
// it, and the window adds the sender to the book, the tree and the database.
TEST_F(MainWindowTest, AStrangersMessageAddsTheRowOpensAMinimisedChatAndQueriesPresence) {
    MainWindow& w = open();
    w.show();
    start_polling();
    auto sun = other("sunqi");
    // The message is written straight to the second client's own socket, so the window's session
    // takes no part in sending it.
    wsclient::FrameStream s(sun->socket_of(), 4096);
    wsclient::ChatMessage m;
    m.to_server_id = 1;
    m.to_division = "110000";
    m.to_user_id = 1001;
    // The length 2 is given because the prefix contains a zero byte; built from the bare literal,
    // the string would end there and be empty.
    m.content = std::string("\x00\x01", 2) + gbk("你好");
    ASSERT_EQ(wsclient::send_chat_message(s, m), 1);

    // The message crosses the server and the polling thread, so the friend appears only after
    // events have been processed for a while. Asserting here keeps the null pointer from being
    // used below.
    ASSERT_TRUE(wait_until([&] { return friend_named("孙七") != nullptr; }));
    shell::Friend* f = friend_named("孙七");
    EXPECT_TRUE(f->is_stranger());
    EXPECT_EQ(labels(w.tree()->group_row(-1)), QStringList{"孙七"});
    // The stranger is stored at once, in group -1 and with the sender's own division 110101, not
    // that of the person logged in.
    EXPECT_EQ(
        qztest::work_db_rows(peer->data(), "select friend_group_id, friend_div_id from t_friend"),
        (std::vector<std::vector<std::string>>{{"-1", "110101"}}));
    ui::ChatWindowSeam* chat = w.chat_window(f);
    ASSERT_TRUE(chat);
    // A chat opened by an incoming message starts minimised, in contrast to one opened by the
    // person, which is visible at once.
    EXPECT_TRUE(chat->isMinimized());
    ASSERT_TRUE(
        wait_until([&] { return static_cast<ui::PendingChatWindow*>(chat)->received() == 1; }));
    // The presence query ran again: the sender is online.
    EXPECT_EQ(f->online_state, 1);
}

// Nobody else is online when the window opens, so the change of state can only arrive later as a
// notice through the poller. 老王 then moves ahead of 李四, who is still offline.
TEST_F(MainWindowTest, AFriendLoggingInOnTheOtherClientTurnsOnlineAndSortsFirst) {
    demo_friends();
    MainWindow& w = open();
    start_polling();
    QTreeWidgetItem* colleagues = w.tree()->group_row(11);
    EXPECT_EQ(labels(colleagues), (QStringList{"李四", "老王"}));
    auto wang = other("wangwu");
    ASSERT_TRUE(wait_until([&] { return friend_named("王五")->online_state == 1; }));
    EXPECT_EQ(labels(colleagues), (QStringList{"老王", "李四"}));
    // Different cache keys mean that the two rows carry different icons, so the online state is
    // visible as well as sorted.
    EXPECT_EQ(colleagues->child(0)->icon(0).cacheKey() != colleagues->child(1)->icon(0).cacheKey(),
              true);
}

TEST_F(MainWindowTest, AddingFriendsRunsThePickerThenTheGroupChoice) {
    demo_friends();
    MainWindow& w = open();
    // Plays the picker: the second argument points to the record to fill in. The names are copied
    // afterwards because their GBK form exists only at run time, and a result of 1 tells the
    // window that the choice was confirmed.
    modules.work[shell::module_user_picker] = [&](intptr_t, intptr_t b) {
        auto* r = reinterpret_cast<qz_user_picker_record*>(b);
        r->count = 2;
        r->users[0] = {1, 1005, {}, "110000", {}, "admin", {}};
        std::strcpy(r->users[0].user_name, gbk("管理员").c_str());
        r->users[1] = {1, 1006, {}, "110101", {}, "sunqi", {}};
        std::strcpy(r->users[1].user_name, gbk("孙七").c_str());
        r->result = 1;
        return 0;
    };
    // Checks the group dialog from inside its own event loop, then accepts it so that the click
    // below can return.
    ui::ChooseGroupDialog::hook = [&](ui::ChooseGroupDialog& d) {
        QTimer::singleShot(0, &d, [&d] {
            auto* combo = d.findChild<QComboBox*>("1017");
            EXPECT_EQ(combo->currentText(), QStringLiteral("领导"));     // the selected row's group
            EXPECT_TRUE(d.findChild<QLineEdit*>("1012")->isReadOnly());  // two people
            save_screenshot(&d, "choose_group_dialog.png");
            d.accept();
        });
    };
    // The group row selected here is the one the dialog must offer first, so it has to be current
    // before the button is clicked.
    w.tree()->setCurrentItem(w.tree()->group_row(12));
    control<QToolButton>(&w, MainWindow::button_add_friends)->click();
    // 孙七 was a stranger: moved, not stored twice; the rows sorted by name.
    EXPECT_EQ(labels(w.tree()->group_row(12)), (QStringList{"管理员", "孙七"}));
    EXPECT_TRUE(labels(w.tree()->group_row(-1)).isEmpty());
    // The 4 demo rows plus 管理员 make 5. A sixth would mean that 孙七 was inserted again instead of
    // being moved out of the strangers.
    EXPECT_EQ(qztest::work_db_rows(peer->data(), "select count(*) from t_friend"),
              (std::vector<std::vector<std::string>>{{"5"}}));
}

// Both dialogs are used without being shown, by calling accept() directly. A fresh QDialog's
// result is 0, which equals Rejected, so a result that has not become Accepted shows that the
// refused accept did not close the dialog.
TEST_F(MainWindowTest, TheGroupChoiceAndTheNewGroupDialogKeepToTheirRules) {
    // This book has no groups loaded, so the dialog has nothing to choose from.
    shell::FriendBook empty(shell::OwnIdentity::from_session());
    ui::ChooseGroupDialog none(empty, 1, std::nullopt);
    none.accept();
    EXPECT_EQ(prompts.boxes().back().text, gbk("请选择用户的的分组！"));
    EXPECT_EQ(none.result(), QDialog::Rejected);

    ui::AddGroupDialog add;
    add.accept();
    EXPECT_EQ(prompts.boxes().back().text, gbk("请输入分组名称！"));
    EXPECT_NE(add.result(), QDialog::Accepted);
    EXPECT_EQ(control<QLineEdit>(&add, 1012)->maxLength(), 128);
}

// One dialog object is taken through renaming, listing, ticking, moving and adding, so each step
// starts from what the one before left behind, including the list of prompts shown.
TEST_F(MainWindowTest, TheGroupManagerRenamesMovesAndAsksBeforeLeavingAnEditedName) {
    demo_friends();
    MainWindow& w = open();
    ui::GroupManagerDialog d(w.book(), modules, 11);
    QTreeWidget* list = d.friends_list();
    EXPECT_EQ(d.shown_group(), 11);
    EXPECT_EQ(list->topLevelItemCount(), 2);
    auto* name = control<QLineEdit>(&d, 1013);
    auto* save = control<QPushButton>(&d, 1037);
    auto* all = control<QCheckBox>(&d, 1043);
    EXPECT_EQ(name->text(), QStringLiteral("同事"));
    EXPECT_FALSE(save->isEnabled());
    // 领导 is already the name of group 12. The edit alone enables saving; the clash is found only
    // when the name is saved.
    name->setText(QStringLiteral("领导"));
    EXPECT_TRUE(save->isEnabled());
    // Leaving with an edited name asks; the name is taken, so the group stays shown.
    prompts.answer_next(platform::Answer::ok);
    // The prepared answer OK tries to save, the clash brings up the second box, and the switch to
    // group 0 is given up. Group 11 stays shown with its name field cleared.
    d.select_group(0);
    EXPECT_EQ(prompts.boxes().size(), 2u);
    EXPECT_EQ(prompts.boxes()[0].text, gbk("是否保存当前分组名称？"));
    EXPECT_EQ(prompts.boxes()[1].text, gbk("组名重复，请重新录入！"));
    EXPECT_EQ(d.shown_group(), 11);
    EXPECT_TRUE(name->text().isEmpty());

    // All friends: each with its group; ticking every row ticks 全选.
    d.select_group(std::nullopt);
    EXPECT_TRUE(name->isReadOnly());
    EXPECT_EQ(list->topLevelItemCount(), 4);
    // The box ticks the rows and also follows them: clearing a single row clears it again.
    all->click();
    EXPECT_TRUE(all->isChecked());
    list->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    EXPECT_FALSE(all->isChecked());
    save_screenshot(&d, "group_manager_dialog.png");

    // Move the ticked 李四 and 王五 to 领导 through the menu of a selected row.
    d.select_group(11);
    d.tick({friend_named("李四"), friend_named("王五")});
    // The menu needs a selected row, but the move acts on the ticked friends: one row is selected
    // here and both friends are moved.
    list->topLevelItem(0)->setSelected(true);
    QMenu* m = d.friend_menu();
    ASSERT_TRUE(m);
    QStringList items;
    for (QAction* a : m->actions()) items << a->text();
    EXPECT_EQ(items,
              (QStringList{"查看资料(&A)", "修改备注(&L)", "删除好友(&D)", "移动联系人至(&M)"}));
    save_menu(m, "group_manager_menu.png");
    // The shown group 同事 is not among the targets, so position 1 is 领导, group 12. The list is
    // empty afterwards because it still shows group 11.
    d.run_command(shell::MoveMenu::first_command + 1);
    EXPECT_EQ(friend_named("李四")->friend_group_id, 12);
    EXPECT_EQ(friend_named("王五")->friend_group_id, 12);
    EXPECT_TRUE(d.changed());
    EXPECT_EQ(list->topLevelItemCount(), 0);

    // A stranger picked here is reported, not moved.
    modules.work[shell::module_user_picker] = [&](intptr_t, intptr_t b) {
        auto* r = reinterpret_cast<qz_user_picker_record*>(b);
        r->count = 1;
        r->users[0] = {1, 1006, {}, "110101", {}, "sunqi", {}};
        std::strcpy(r->users[0].user_name, gbk("孙七").c_str());
        r->result = 1;
        return 0;
    };
    ui::ChooseGroupDialog::hook = [](ui::ChooseGroupDialog& c) {
        QTimer::singleShot(0, &c, [&c] { c.accept(); });
    };
    // Even with the group choice accepted, 孙七 stays a stranger. The main window treats the same
    // pick differently and moves the stranger to the chosen group.
    d.add_friends();
    EXPECT_EQ(prompts.boxes().back().text, gbk("孙七 已经是您的好友！"));
    EXPECT_TRUE(friend_named("孙七")->is_stranger());
}

// A quit chosen by the person asks the modules first and saves the window's place. A login
// elsewhere ends the client without asking and must leave the stored place untouched.
TEST_F(MainWindowTest, QuitAsksTheModulesAndStoresThePlaceLoggedInElsewhereStoresNothing) {
    MainWindow& w = open();
    w.show();
    w.move(40, 50);
    modules.can_quit = false;
    EXPECT_FALSE(w.quit());
    EXPECT_EQ(ended, 0);
    modules.can_quit = true;
    EXPECT_TRUE(w.quit());
    EXPECT_EQ(ended, 1);
    // The refused quit logs only its question. The second one asks again, then stops the modules
    // before the polling.
    EXPECT_EQ(modules.log,
              (std::vector<std::string>{"can_quit", "can_quit", "stop_all", "stop_polling"}));
    EXPECT_EQ(config().get("zhangsanConfig#left", ""), "40");
    EXPECT_EQ(config().get("zhangsanConfig#width", ""), "270");
    EXPECT_FALSE(w.tray()->isVisible());

    window.reset();
    modules.log.clear();
    config().set("zhangsanConfig#left", "7");
    MainWindow& again = open();
    again.show();
    again.move(90, 90);
    again.messages().post(platform::msg_logged_in_elsewhere,
                          platform::make_payload(std::string("10.1.2.3")));
    // post() only queues the message; it is handled when events are processed here.
    QCoreApplication::processEvents();
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(prompts.boxes().back().text, gbk("您的账号在ip为10.1.2.3的机器上登陆！"));
    EXPECT_EQ(modules.log, (std::vector<std::string>{"stop_all", "stop_polling"}));
    // The window was moved to 90, so a stored value still at 7 proves that this ending wrote
    // nothing.
    EXPECT_EQ(config().get("zhangsanConfig#left", ""), "7");
}

TEST_F(MainWindowTest, NewGroupsFromTheMenuAndFromTheGroupChoiceGoBeforeTheStrangers) {
    demo_friends();
    MainWindow& w = open();
    // Taken in turn by the hook, one for each new group dialog: the first is refused as a
    // duplicate, the second comes from the menu, the third from inside the group choice.
    std::vector<QString> names = {QStringLiteral("同事"), QStringLiteral("项目组"),
                                  QStringLiteral("处室")};
    size_t next = 0;
    ui::AddGroupDialog::hook = [&](ui::AddGroupDialog& d) {
        QString name = names[next++];
        QTimer::singleShot(0, &d, [&d, name] {
            d.findChild<QLineEdit*>("1012")->setText(name);
            d.accept();
        });
    };
    w.run_command(MainWindow::cmd_add_group);  // taken
    EXPECT_EQ(prompts.boxes().back().text, gbk("分组名称重复！"));
    w.run_command(MainWindow::cmd_add_group);
    EXPECT_EQ(group_labels(), (QStringList{"我的好友", "同事", "领导", "项目组", "陌生人"}));

    // From the group choice: the new group is offered selected; cancelling still rebuilds.
    modules.work[shell::module_user_picker] = [](intptr_t, intptr_t b) {
        // Confirms the picker without naming anybody, which is enough to bring up the group
        // choice.
        reinterpret_cast<qz_user_picker_record*>(b)->result = 1;
        return 0;
    };
    QString offered;
    ui::ChooseGroupDialog::hook = [&](ui::ChooseGroupDialog& d) {
        QTimer::singleShot(0, &d, [&] {
            // The click opens the new group dialog and returns only when its hook has accepted it,
            // so the combo box read next already offers the new group.
            d.findChild<QPushButton*>("1018")->click();
            offered = d.findChild<QComboBox*>("1017")->currentText();
            d.reject();
        });
    };
    control<QToolButton>(&w, MainWindow::button_add_friends)->click();
    EXPECT_EQ(offered, QStringLiteral("处室"));
    // 处室 stays although the choice was cancelled, because the group had been created before the
    // cancel.
    EXPECT_EQ(group_labels(),
              (QStringList{"我的好友", "同事", "领导", "项目组", "处室", "陌生人"}));
}

// Here the edited name is free, so saving succeeds and the switch goes on to all 4 friends. With a
// name already taken the dialog stays on the group it shows.
TEST_F(MainWindowTest, SavingAnEditedNameOnLeavingShowsTheChosenGroup) {
    demo_friends();
    MainWindow& w = open();
    ui::GroupManagerDialog d(w.book(), modules, 12);
    control<QLineEdit>(&d, 1013)->setText(QStringLiteral("领导班子"));
    prompts.answer_next(platform::Answer::ok);
    d.select_group(std::nullopt);
    EXPECT_EQ(w.book().group(12)->friend_group_name, gbk("领导班子"));
    EXPECT_EQ(d.shown_group(), std::nullopt);
    EXPECT_EQ(d.friends_list()->topLevelItemCount(), 4);
    EXPECT_TRUE(d.changed());
}

TEST_F(MainWindowTest, EnterOnAFriendOpensTheChatAndMinimisingHidesToTheTray) {
    demo_friends();
    MainWindow& w = open();
    w.show();
    shell::Friend* li = friend_named("李四");
    w.tree()->setFocus();
    w.tree()->setCurrentItem(w.tree()->friend_row(li));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // sendEvent delivers the key before it returns, so the chat can be checked straight away.
    QCoreApplication::sendEvent(w.tree(), &enter);
    ASSERT_TRUE(w.chat_window(li));
    EXPECT_TRUE(w.chat_window(li)->isVisible());
    w.showMinimized();
    // Hiding follows the change of window state, which may need events to be processed first;
    // hence the wait.
    ASSERT_TRUE(wait_until([&] { return !w.isVisible(); }));
    w.hotkey()->press();
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.isMinimized());
}

// The fake file manager records the mode of each request, or 0 when it is run without one. Three
// messages are posted but only two runs are expected, the first with mode 2.
TEST_F(MainWindowTest, FileMessagesRunTheFileManagerAndAForcedLogoutEndsTheSession) {
    MainWindow& w = open();
    std::vector<int32_t> modes;
    modules.work[shell::module_file_manager] = [&](intptr_t a, intptr_t) {
        auto* r = reinterpret_cast<qz_file_manager_request*>(a);
        modes.push_back(r ? r->mode : 0);
        if (r) {
            EXPECT_EQ(r->file_id, -1);
            EXPECT_EQ(r->server_id, -1);
        }
        return 0;
    };
    w.messages().post(platform::msg_files_changed, platform::make_payload(2));
    w.messages().post(platform::msg_files_changed, platform::make_payload(0));
    w.messages().post(platform::msg_open_file_manager);
    QCoreApplication::processEvents();
    EXPECT_EQ(modes, (std::vector<int32_t>{2, 0}));
    w.messages().post(platform::msg_forced_logout);
    QCoreApplication::processEvents();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(prompts.boxes().back().text, gbk("您的此次登陆被强制注销，如有疑问请联系管理员！"));
    EXPECT_EQ(prompts.boxes().back().icon, platform::Icon::warning);
}

TEST_F(MainWindowTest, DeletingAFriendAsksAndTakesTheChatWindowWithIt) {
    demo_friends();
    MainWindow& w = open();
    shell::Friend* li = friend_named("李四");
    w.tree()->setCurrentItem(w.tree()->friend_row(li));
    w.run_command(MainWindow::cmd_send_message);
    ASSERT_TRUE(w.chat_window(li));
    EXPECT_TRUE(w.chat_window(li)->isVisible());
    // No answer was prepared, so the question is answered with Cancel and the friend must still be
    // there.
    w.run_command(MainWindow::cmd_delete_friend);  // Cancel is the default
    EXPECT_TRUE(friend_named("李四"));
    // The key is copied now because li must not be used once the friend is deleted. It allows the
    // chat window to be looked up without the friend.
    const MainWindow::FriendKey key = MainWindow::key_of(*li);
    // A QPointer turns null when its widget is destroyed, which lets the test tell a hidden window
    // from a deleted one.
    QPointer<QWidget> chat = w.chat_window(li);
    prompts.answer_next(platform::Answer::ok);
    w.run_command(MainWindow::cmd_delete_friend);
    EXPECT_FALSE(friend_named("李四"));
    EXPECT_FALSE(w.chat_window(key));
    EXPECT_EQ(labels(w.tree()->group_row(11)), QStringList{"老王"});
    // Gone from view at once, deleted once nothing of it runs.
    ASSERT_TRUE(chat);
    EXPECT_FALSE(chat->isVisible());
    EXPECT_TRUE(wait_until([&] { return chat.isNull(); }));
}

}  // namespace

namespace {

// The states are set directly on the window, with neither a second client nor a poller, so each
// change and its effect on the order can be checked in turn.
TEST_F(MainWindowTest, EveryRebuildKeepsOnlineFriendsFirstAndFoldedGroupsFolded) {
    demo_friends();
    MainWindow& w = open();
    w.set_state(1, "110000", 1003, 1);  // 王五
    EXPECT_EQ(labels(w.tree()->group_row(11)), (QStringList{"老王", "李四"}));
    w.rebuild();
    EXPECT_EQ(labels(w.tree()->group_row(11)), (QStringList{"老王", "李四"}));
    w.show();
    save_screenshot(&w, "main_window_after_rebuild.png");
    // Folded by the person: neither a sort nor a rebuild opens it again.
    w.tree()->group_row(11)->setExpanded(false);
    w.set_state(1, "110000", 1002, 1);
    EXPECT_FALSE(w.tree()->group_row(11)->isExpanded());
    // A change of state moves that row only, to its place among the others.
    w.set_state(1, "110000", 1003, 0);
    EXPECT_EQ(labels(w.tree()->group_row(11)), (QStringList{"李四", "老王"}));
    // 李四 is online by now as well, so 王五 coming online no longer goes to the front: the two keep
    // their usual order among the online friends.
    w.set_state(1, "110000", 1003, 1);
    EXPECT_EQ(labels(w.tree()->group_row(11)), (QStringList{"李四", "老王"}));
    w.rebuild();
    EXPECT_FALSE(w.tree()->group_row(11)->isExpanded());
    EXPECT_TRUE(w.tree()->group_row(0)->isExpanded());
    // Sorting the groups moves whole rows, which could lose their expanded state; one folded and
    // one open group are checked.
    w.tree()->sort_groups();  // as a new group does
    EXPECT_FALSE(w.tree()->group_row(11)->isExpanded());
    EXPECT_TRUE(w.tree()->group_row(0)->isExpanded());
}

TEST_F(MainWindowTest, ANewStrangerIsSortedAmongTheStrangers) {
    demo_friends();
    MainWindow& w = open();
    // The message is posted to the window directly, so this test needs no poller. 安然 is in
    // nobody's list yet and must be sorted in before 孙七, not added at the end.
    w.messages().post(platform::msg_chat_message,
                      message_to_zhangsan(1005, "安然", std::string("\x00\x01", 2) + gbk("你好")));
    ASSERT_TRUE(wait_until([&] { return friend_named("安然") != nullptr; }));
    EXPECT_EQ(labels(w.tree()->group_row(-1)), (QStringList{"安然", "孙七"}));
}

TEST_F(MainWindowTest, MovingAStrangerWhoseInsertFailedStoresItsRow) {
    demo_friends();
    MainWindow& w = open();
    // The trigger makes the insert fail, so the stranger exists in the book and the tree but has
    // no row, which stored == false records.
    sql("create trigger refuse before insert on t_friend begin select raise(abort, 'full'); end");
    shell::Friend* an = w.book().add_stranger(1, "110000", 1005, gbk("安然"));
    ASSERT_FALSE(an->stored);
    w.tree()->add_friend_row(an);
    sql("drop trigger refuse");
    w.tree()->setCurrentItem(w.tree()->friend_row(an));
    w.context_menu(w.tree()->currentItem());
    // An update would find no row to change, so the move has to insert one. Asking the database
    // for group 0 tells the two apart, as the book alone would look right either way.
    w.run_command(shell::MoveMenu::first_command);  // 我的好友
    EXPECT_TRUE(an->stored);
    EXPECT_EQ(an->friend_group_id, 0);
    EXPECT_EQ(qztest::work_db_rows(peer->data(),
                                   "select friend_group_id from t_friend where friend_user_id = "
                                   "1005"),
              (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_F(MainWindowTest, ChangesOfOneOwnersFriendsLeaveAnotherOwnersRowsAlone) {
    demo_friends();
    // 李四's own list names 王五 too.
    sql("insert into t_friend values (1002, '110000', 0, 1, '110000', 1003, '" + gbk("王五") +
        "', '')");
    // The window belongs to user 1001, and both the move and the deletion must name that owner. If
    // they selected by the friend's id 1003 alone, the row of owner 1002 would end up in group 12
    // or vanish; it has to survive with group 0.
    MainWindow& w = open();
    w.tree()->setCurrentItem(w.tree()->friend_row(friend_named("王五")));
    w.context_menu(w.tree()->currentItem());
    w.run_command(shell::MoveMenu::first_command + 1);  // 领导
    prompts.answer_next(platform::Answer::ok);
    w.tree()->setCurrentItem(w.tree()->friend_row(friend_named("王五")));
    w.run_command(MainWindow::cmd_delete_friend);
    EXPECT_FALSE(friend_named("王五"));
    EXPECT_EQ(qztest::work_db_rows(peer->data(),
                                   "select user_id, friend_group_id from t_friend where "
                                   "friend_user_id = 1003"),
              (std::vector<std::vector<std::string>>{{"1002", "0"}}));
}

// A conversation window that takes whatever it is given.
struct TakingChat : ui::PendingChatWindow {
    using PendingChatWindow::PendingChatWindow;
    // Reports success for a list with at least one path, so the test depends only on which files
    // the main window lets through.
    bool send_files(const std::vector<std::string>& paths) override { return !paths.empty(); }
};

TEST_F(MainWindowTest, SendingFilesOpensTheConversationOnlyForWhatCanBeSent) {
    demo_friends();
    MainWindow& w = open(true, [](std::shared_ptr<const shell::Friend> f) {
        return std::make_unique<TakingChat>(*f);
    });
    std::vector<int32_t> modes;
    modules.work[shell::module_file_manager] = [&](intptr_t a, intptr_t) {
        if (a) modes.push_back(reinterpret_cast<qz_file_manager_request*>(a)->mode);
        return 0;
    };
    shell::Friend* li = friend_named("李四");
    auto choose = [&](const std::string& path) {
        // Prepared before the command runs, because the file dialog is modal and blocks it. The
        // cast is needed since QFileDialog makes accept() protected while it is public in QDialog.
        when_modal<QFileDialog>([path](QFileDialog* d) {
            d->selectFile(QString::fromStdString(path));
            static_cast<QDialog*>(d)->accept();
        });
        w.tree()->setCurrentItem(w.tree()->friend_row(li));
        w.run_command(MainWindow::cmd_send_files);
    };
    const std::string huge = dir + "/全年.bin";
    // Creates the file, then extends it to 5 × 2^30 = 5368709120 bytes without writing them. The
    // cast to off_t comes before the shift because the result does not fit in a 32-bit int.
    ASSERT_EQ(::truncate((std::ofstream(huge), huge.c_str()), off_t(5) << 30), 0);
    // The size is checked before anything is opened: one message is shown, with neither a chat
    // window nor a run of the file manager.
    choose(huge);
    EXPECT_FALSE(w.chat_window(li)) << "opened for nothing to send";
    ASSERT_EQ(prompts.boxes().size(), 1u);
    EXPECT_EQ(prompts.boxes()[0].text, shell::too_large_text());
    EXPECT_TRUE(modes.empty());

    const std::string memo = dir + "/备忘.txt";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // file is chosen.
    std::ofstream(memo) << "memo";
    choose(memo);
    EXPECT_TRUE(w.chat_window(li));
    EXPECT_EQ(modes, std::vector<int32_t>{3});
}

// The group manager and the open chat share the same friend, so a remark changed in one must reach
// the title of the other, even though the manager is closed with reject().
TEST_F(MainWindowTest, ARemarkChangedInTheGroupManagerRenamesTheOpenConversation) {
    demo_friends();
    MainWindow& w = open();
    shell::Friend* li = friend_named("李四");
    ui::ChatWindowSeam* chat = w.open_chat(*li);
    EXPECT_EQ(chat->windowTitle(), QStringLiteral("李四"));
    // Plays the text editor: it writes the new remark into the output record and sets confirmed to
    // 1, which marks the text as accepted.
    modules.work[shell::module_text_editor] = [](intptr_t, intptr_t b) {
        auto* out = reinterpret_cast<qz_text_editor_output*>(b);
        std::strcpy(out->text, gbk("小李").c_str());
        out->confirmed = 1;
        return 0;
    };
    // Prepared first because the manager opened by the command below is modal; these steps run
    // while it is open, and reject() lets the command return.
    when_modal<ui::GroupManagerDialog>([&](ui::GroupManagerDialog* d) {
        d->select_group(11);
        d->friends_list()->topLevelItem(0)->setSelected(true);
        d->run_command(ui::GroupManagerDialog::cmd_remark);
        d->reject();
    });
    w.tree()->setCurrentItem(w.tree()->group_row(11));
    w.run_command(MainWindow::cmd_group_manager);
    EXPECT_EQ(li->friend_remark, gbk("小李"));
    EXPECT_EQ(chat->windowTitle(), QStringLiteral("小李"));
}

TEST_F(MainWindowTest, TheGroupManagerDrawsGridLinesAndSeveralPicksCannotShareARemark) {
    demo_friends();
    MainWindow& w = open();
    ui::GroupManagerDialog d(w.book(), modules, 11);
    d.show();
    QCoreApplication::processEvents();
    QTreeWidget* list = d.friends_list();
    EXPECT_FALSE(list->alternatingRowColors());
    const QRect first = list->visualItemRect(list->topLevelItem(0));
    // The viewport is grabbed, not the whole list, because visualItemRect gives viewport
    // coordinates; with the list itself the header and frame would shift the picture.
    const QImage shot = list->viewport()->grab().toImage();
    // QRect::bottom() is the last pixel row inside the item, where the horizontal line is
    // expected. Likewise columnWidth(0) - 1 below is the last pixel column of the first column,
    // where the vertical one is.
    EXPECT_EQ(shot.pixelColor(first.center().x(), first.bottom()), d.grid_colour());
    EXPECT_EQ(shot.pixelColor(list->columnWidth(0) - 1, first.center().y()), d.grid_colour());

    // The remark can be edited for one person and is read-only for two, as one text cannot serve
    // for both.
    for (int picked : {1, 2}) {
        ui::ChooseGroupDialog c(w.book(), picked, std::nullopt);
        EXPECT_EQ(control<QLineEdit>(&c, ui::ChooseGroupDialog::edit_remark)->isReadOnly(),
                  picked > 1);
    }
}

TEST_F(MainWindowTest, WithoutATrayItsMenuIsAButtonOfTheWindow) {
    for (bool tray : {true, false}) {
        MainWindow& w = open(tray);
        // isHidden() is used because the window itself is never shown here, so isVisible() would
        // be false in both cases. The button is hidden exactly when there is a tray.
        EXPECT_EQ(w.menu_button()->isHidden(), tray);
        EXPECT_EQ(w.menu_button()->menu(), w.tray_menu());
        EXPECT_EQ(w.menu_button()->menu()->objectName(), QStringLiteral("157"));
    }
}

TEST_F(MainWindowTest, ChangedOptionsAreWrittenToConfIniAtOnce) {
    MainWindow& w = open();
    modules.work[shell::module_options] = [this](intptr_t, intptr_t) {
        config().set("zhangsanConfig@hotkey", "E");
        return 0;
    };
    // The file is read while the window is still open and without a quit, so the new letter can
    // only have been written when the options module returned.
    control<QToolButton>(&w, MainWindow::button_options)->click();
    std::ifstream ini(dir + "/conf.ini");
    const std::string text((std::istreambuf_iterator<char>(ini)), {});
    EXPECT_NE(text.find("hotkey=E"), std::string::npos) << text;
}

}  // namespace

namespace {

// A thread that does nothing, standing for the group listener.
struct IdleListener : qzrt::IThread {
    // run() returns at once, so no socket is opened and nothing has to be interrupted when the
    // session ends.
    IdleListener() : IThread("BgServer", false) {}
    void run() override {}
};

// Each ending gets a fresh window whose listener has been started, so both messages are seen to
// stop it. The last part checks the end caused by the poller itself.
TEST_F(MainWindowTest, TheSessionsEndStopsTheGroupListenerAndThePollersQuitEndsTheClient) {
    group::install_services();  // slot 111 frees the loaded list
    config().set("groupserver_ip", "127.0.0.1");
    config().set("groupserver_udpport", "13101");
    for (int msg : {int(platform::msg_forced_logout), int(platform::msg_logged_in_elsewhere)}) {
        MainWindow::Parts parts = test_window_parts(modules, &ended);
        // The first two starters do nothing; the third would open the listener and hands back the
        // idle thread instead.
        parts.group_starters = {
            [] {}, [] {}, [](const std::string&, int) { return std::make_unique<IdleListener>(); }};
        window = std::make_unique<MainWindow>(std::move(parts));
        // The group list loaded: the listener starts.
        window->messages().send(platform::msg_group_list_loaded, uitest::group_list({}), 0);
        ASSERT_TRUE(window->group_session().listening());
        // ended keeps counting over the loop, so each round compares with its own start: 1 after
        // the first and 2 after the second, which makes the poller's quit below the third.
        const int before = ended;
        // send() handles the message before it returns, so no events need processing. Only the
        // login elsewhere carries an address; the forced logout has no payload.
        window->messages().send(msg, msg == platform::msg_logged_in_elsewhere
                                         ? platform::make_payload(std::string("10.0.0.9"))
                                         : nullptr);
        EXPECT_FALSE(window->group_session().listening()) << msg;
        EXPECT_EQ(ended, before + 1);
    }

    // The polling ended on an error it showed: the modules stop, the client ends.
    MainWindow& w = open();
    modules.log.clear();
    w.messages().send(shell::msg_quit);
    EXPECT_EQ(ended, 3);
    // stop_polling would be in the log too if it had been called; after a quit sent by the poller
    // only the modules are stopped.
    EXPECT_EQ(modules.log, std::vector<std::string>{"stop_all"});
    EXPECT_TRUE(w.tray()->isVisible() == false);
}

}  // namespace
