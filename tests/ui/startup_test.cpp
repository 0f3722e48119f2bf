// Start-up through the application object against a real work server: the login paths,
// the main window and what start-up posts to it.
#include <sqlite3.h>
#include <unistd.h>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "app/client_app.h"
#include "fake_modules.h"
#include "group/pool.h"
#include "peers.h"
#include "platform/messages.h"
#include "platform/qt/instance_lock.h"
#include "shell/command_line.h"
#include "shell/login/user_secret.h"
#include "shell/poller.h"
#include "ui/chat/chat_window.h"
#include "ui/login/login_dialog.h"
#include "ui/main/main_window.h"
#include "ui/modules/applications_page.h"
#include "ui_env.h"

using namespace uitest;
using platform::gbk;
using ui::LoginDialog;

namespace {

// Drives the client's start-up, login and exit in the test process against a demo work server,
// then checks the return values, windows, message boxes, settings and server rows that result. The
// fixture starts the server and writes a conf.ini that points to it. A test adjusts files, rows
// and options first, then builds the app, which receives the options in its constructor, then
// installs a login dialog handler on that app, and last calls start. The handlers only queue their
// input, so it runs once the dialog's own event loop turns; the shared dialogs counter records how
// many dialogs came up and selects the scripted answer for each.
class Startup : public UiEnv {
  protected:
    void SetUp() override {
        UiEnv::SetUp();
        peer = qztest::Peer::start();
        // The current configuration outlives a single test, so it is cleared here; otherwise a
        // test could begin with the one an earlier test in the same process left.
        wsclient::set_current_config(nullptr);
        // What an earlier refresh left in conf.ini.
        std::string conf =
            "[ServerInfo]\nsernum=1\n[WorkServer0]\nid=1\nname=demo\nip=" + peer->host() +
            "\nport=" + std::to_string(peer->port()) + "\n";
        FILE* f = std::fopen((dir + "/conf.ini").c_str(), "w");
        std::fputs(conf.c_str(), f);
        std::fclose(f);
        options.lock_path = dir + "/main.lock";
        // No file of this name is created, so by default the group key is missing. The group
        // server test replaces the path with a real one.
        options.key_blob = dir + "/no-such-292";
    }
    void TearDown() override {
        // The app ends before the base class takes its environment down, and while the server
        // still runs: peer is a member and goes only with the fixture.
        app.reset();
        UiEnv::TearDown();
    }
    // Answers the login dialog: user and password typed, OK; or cancel when user is empty.
    void script_dialog(std::vector<std::pair<std::string, std::string>> answers) {
        // The handler is set on the current app object, so the app must exist already, and a newly
        // built app needs the script again. The answers are captured by value because the handler
        // outlives this call.
        app->on_login_dialog = [this, answers](LoginDialog& d) mutable {
            ++dialogs;
            // The nth dialog takes the nth answer, and a dialog beyond the list gets an empty
            // pair, which means cancel. With two answers, dialog 2 reads index 1 and dialog 3 is
            // rejected, so an unexpected extra dialog shows up in the count instead of blocking
            // the test.
            auto answer = dialogs <= static_cast<int>(answers.size())
                              ? answers[static_cast<size_t>(dialogs - 1)]
                              : std::pair<std::string, std::string>{};
            // Queued rather than done at once, so that it runs inside the dialog's loop, when
            // accept or reject can end it. With the dialog as context object, the call is dropped
            // if the dialog is destroyed first.
            QTimer::singleShot(0, &d, [&d, answer] {
                if (answer.first.empty()) return d.reject();
                auto* servers = d.findChild<QComboBox*>("1007");
                servers->setCurrentIndex(0);
                // setCurrentIndex does not emit activated, which Qt reserves for a choice by the
                // user, so the signal is sent by hand. This comes before the choice in 1008, so
                // that whatever the server choice triggers has already happened.
                emit servers->activated(0);
                d.findChild<QComboBox*>("1008")->setCurrentIndex(0);
                d.findChild<QLineEdit*>("1000")->setText(QString::fromStdString(answer.first));
                d.findChild<QLineEdit*>("1001")->setText(QString::fromStdString(answer.second));
                d.accept();
            });
        };
    }
    const qztest::DemoAccount& zhangsan() { return peer->account("zhangsan"); }

    std::unique_ptr<qztest::Peer> peer;
    app::ClientApp::Options options;
    std::unique_ptr<app::ClientApp> app;
    qztest::FakeModules modules;
    int dialogs = 0;
    // Builds the app with the fake module runner, which records calls instead of running modules.
    // Tests that need the app's own module handling construct ClientApp directly.
    void make_app() {
        app = std::make_unique<app::ClientApp>(options);
        app->modules = &modules;
    }
};

// Notes whether the start-up progress window was still open when the main window showed.
class ShowWatch : public QObject {
  public:
    explicit ShowWatch(platform::RecordingPrompts& p) : prompts_(p) {
        // A filter on the application object sees events before their receivers do, so the main
        // window can be caught although it does not exist yet when the watch is set up.
        qApp->installEventFilter(this);
    }
    ~ShowWatch() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override {
        // The cast picks out the main window among all objects that receive a show event, such as
        // the login dialog or the progress window.
        if (e->type() == QEvent::Show && dynamic_cast<ui::MainWindow*>(o)) {
            ++shown;
            progress_open_then = prompts_.progress_open(platform::ProgressWindow::startup);
        }
        // False lets the event go on to its receiver; the watch only observes.
        return false;
    }
    int shown = 0;
    // Starts as true so that the test's check for false also fails when no main window was ever
    // shown.
    bool progress_open_then = true;

  private:
    platform::RecordingPrompts& prompts_;
};

TEST_F(Startup, DialogLoginOpensTheMainWindowAndTheMissingKeyBlobPosts2126) {
    make_app();
    script_dialog({{zhangsan().user_code, zhangsan().password}});
    ShowWatch watch(prompts);
    ASSERT_TRUE(app->start({}));
    // The progress window goes first, then the window shows.
    EXPECT_EQ(watch.shown, 1);
    EXPECT_FALSE(watch.progress_open_then);
    EXPECT_EQ(dialogs, 1);
    ui::MainWindow* w = app->main_window();
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->isVisible());
    // 2126: the panel shows neither tree nor state text.
    auto* panel = w->group_panel();
    // State 1 is the panel's state before the posted message has been handled. The loop is bounded
    // to 100 passes, so a message that does not arrive fails the next check instead of hanging the
    // test.
    for (int i = 0; i < 100 && panel->state() == 1; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(panel->state(), 5);
    EXPECT_TRUE(w->windowTitle().startsWith(QString::fromStdString(zhangsan().user_name)));
    EXPECT_EQ(value("Config@lastlogin"), "zhangsan");
    {
        // Written at the login already: a crash later keeps it.
        std::ifstream ini(dir + "/conf.ini");
        const std::string text((std::istreambuf_iterator<char>(ini)), {});
        EXPECT_NE(text.find("lastlogin=zhangsan"), std::string::npos) << text;
    }
    EXPECT_EQ(value("division_name"), gbk("北京市"));
    EXPECT_NE(value("user_enid"), "<none>");  // the organisation query found the user's row
    EXPECT_EQ(value("zhangsanConfig#logouttype"), "0");
    EXPECT_TRUE(app->notice_window());
    // The page has no meta-object of its own: found by its number.
    auto* apps = dynamic_cast<ui::ApplicationsPage*>(w->findChild<QWidget*>("237"));
    ASSERT_TRUE(apps);
    EXPECT_EQ(apps->apps().size(), 2u) << "the demo's applications of the user";
    w->tabs()->setCurrentIndex(1);
    save_screenshot(w, "main_window_applications.png");
    // The failure text reads boxes()[0] without a size check: gtest evaluates it only when the
    // expectation fails, and then at least one box exists.
    EXPECT_TRUE(prompts.boxes().empty()) << platform::utf8_lossy(prompts.boxes()[0].text);
    // Creates the pool on purpose. Without it the check after exit would hold even if the exit
    // sequence did nothing about the group client.
    group::pool();  // as the first group request makes it
    EXPECT_EQ(app->exit(0), 117);
    // The group client is ended by the exit sequence, not left to the process's end.
    EXPECT_FALSE(group::pool_exists());
}

TEST_F(Startup, TheMainWindowLogsInToTheGroupServerAndLoadsTheGroupList) {
    // A network whose work server knows the group server: the address thread finds it and
    // posts 2127, the main window starts the group login (2128 goes on to the panel), the
    // group list load (2131 goes on too) and then the UDP listener.
    qztest::Network net = qztest::start_network();
    auto group = qztest::start_group_server(net);
    const auto& a = net.work1->account("zhangsan");
    std::string conf =
        "[ServerInfo]\nsernum=1\n[WorkServer0]\nid=1\nname=demo\nip=" + net.work1->host() +
        "\nport=" + std::to_string(net.work1->port()) + "\n";
    // Replaces the conf.ini from SetUp, since this test logs in to the network's own work server
    // and not to the fixture's peer.
    FILE* f = std::fopen((dir + "/conf.ini").c_str(), "w");
    std::fputs(conf.c_str(), f);
    std::fclose(f);
    // Has to be set before make_app, which hands the options to the app.
    options.key_blob = group->data() / "292";
    make_app();
    script_dialog({{a.user_code, a.password}});
    ASSERT_TRUE(app->start({}));
    ui::MainWindow* w = app->main_window();
    ASSERT_TRUE(w);
    // 2128 shows the loading state, 2131 the tree with its root.
    bool loading_seen = false;
    // Has a side effect besides its answer: each call also notes whether the panel is in state 2
    // at that moment. The loading state passes, so it can only be seen by asking again and again
    // while events are processed.
    auto loaded = [w, &loading_seen] {
        loading_seen = loading_seen || w->group_panel()->state() == 2;
        return w->group_panel()->state() == 4;
    };
    QDeadlineTimer deadline(20000);
    // loaded() stands first so that it runs on every turn; behind listening() the short circuit
    // could skip it and miss the loading state. The loop also waits for the listener, which starts
    // after the list, and gives up after 20 seconds.
    while (!(loaded() && w->group_session().listening()) && !deadline.hasExpired())
        QCoreApplication::processEvents();
    ASSERT_TRUE(loaded());
    EXPECT_TRUE(loading_seen);
    ASSERT_EQ(w->group_panel()->group_tree()->topLevelItemCount(), 1);
    EXPECT_EQ(w->group_panel()->group_tree()->topLevelItem(0)->text(0), QStringLiteral("我的群组"));
    EXPECT_TRUE(w->group_session().listening());
    EXPECT_EQ(value("groupserver_port"), std::to_string(group->port()));
    EXPECT_EQ(app->exit(0), 117);
}

TEST_F(Startup, LogoutTypeOneOpensTheFileManagerFirst) {
    // The row goes in before the login, so that start-up finds the value 1 for this user; without
    // such a row the setting reads 0, as the first test shows.
    std::string sql = "insert into sys_ini (div, user_id, key, value) values ('" +
                      zhangsan().division + "', '1001', 'zhangsanConfig#logouttype', '1')";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((peer->data() / "work.db").c_str(), &db), SQLITE_OK);
    // The server has the same database open, so a lock it holds is waited out for up to 5 seconds
    // instead of failing the insert at once.
    sqlite3_busy_timeout(db, 5000);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    make_app();
    script_dialog({{zhangsan().user_code, zhangsan().password}});
    ASSERT_TRUE(app->start({}));
    ui::MainWindow* w = app->main_window();
    for (int i = 0; i < 100 && w->group_panel()->state() == 1; ++i)
        QCoreApplication::processEvents();
    // 2029 came first and ran the file manager; 2126 went on to the group panel.
    EXPECT_EQ(modules.runs, std::vector<int32_t>{shell::module_file_manager});
    EXPECT_EQ(w->group_panel()->state(), 5);
}

TEST_F(Startup, AutoLoginWithAWrongPasswordShowsTheErrorThenTheDialog) {
    make_app();
    script_dialog({});  // the person cancels
    // The order is fixed: switch, host, port, division in GBK, user, and the password in its
    // stored form, not as typed.
    std::vector<std::string> tokens = {
        "_AutoLogin", peer->host(),        std::to_string(peer->port()), gbk(zhangsan().division),
        "zhangsan",   stored_form("wrong")};
    EXPECT_FALSE(app->start(tokens));
    auto boxes = prompts.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, gbk("用户名或密码错误"));
    EXPECT_EQ(dialogs, 1);
    EXPECT_FALSE(app->main_window());
    // After a start that returned false, exit gives 0, while the tests that opened a main window
    // get 117.
    EXPECT_EQ(app->exit(1), 0);
}

TEST_F(Startup, AutoLoginRightAwaySkipsTheDialogAndDropsItsTokens) {
    make_app();
    script_dialog({});
    // The tokens are stored as they were given, not re-formatted.
    const std::string port = "0" + std::to_string(peer->port());
    std::vector<std::string> tokens = {"_AutoLogin", peer->host(),
                                       port,         gbk(zhangsan().division),
                                       "zhangsan",   stored_form(zhangsan().password)};
    ASSERT_TRUE(app->start(tokens));
    EXPECT_EQ(dialogs, 0);
    // The login tokens are used up by the login, so nothing of them is left for later handling of
    // the arguments.
    EXPECT_TRUE(app->startup().arguments().empty());
    EXPECT_EQ(value("autologin"), "1");
    EXPECT_EQ(value("ServerInfo@port"), port);
}

TEST_F(Startup, RememberedAutomaticLoginUnlessAnotherCopyHasItsMainWindowOpen) {
    // What an earlier login with both boxes checked left behind.
    {
        make_app();
        script_dialog({{zhangsan().user_code, zhangsan().password}});
        // Wraps the scripted handler. The capture copies it before the assignment replaces it, and
        // the click on 1040 is queued ahead of the script's own step, so the box is set before the
        // dialog is accepted.
        app->on_login_dialog = [inner = app->on_login_dialog](LoginDialog& d) {
            QTimer::singleShot(0, &d, [&d] { d.findChild<QCheckBox*>("1040")->click(); });
            inner(d);
        };
        ASSERT_TRUE(app->start({}));
        ASSERT_EQ(dialogs, 1);
        // The first session has to be gone completely, since a lock it still held would make it
        // count as the other copy in the passes below.
        app->exit(0);
        app.reset();
    }
    platform::qt::InstanceLock other(options.lock_path);
    // First nobody holds the lock and the remembered login runs without a dialog; then another
    // holder has it, and the same settings lead to the dialog, which is cancelled, so start
    // returns false.
    for (bool other_open : {false, true}) {
        if (other_open) {
            ASSERT_TRUE(other.acquire());
        }
        dialogs = 0;
        QString shown_password;
        make_app();
        app->on_login_dialog = [&](LoginDialog& d) {
            ++dialogs;
            QTimer::singleShot(0, &d, [&d, &shown_password] {
                // Read before the reject, while the field still exists, to see what the dialog
                // offered before anything was typed.
                shown_password = d.findChild<QLineEdit*>("1001")->text();
                d.reject();
            });
        };
        bool running = app->start({});
        EXPECT_EQ(running, !other_open);
        EXPECT_EQ(dialogs, other_open ? 1 : 0);
        // No placeholder either: the remembered password stays with the copy that has it.
        if (other_open) {
            EXPECT_TRUE(shown_password.isEmpty());
        }
        app->exit(0);
        app.reset();
    }
    other.release();

    // A copy that opens its window beside another still counts once the other has quit.
    other.acquire();
    // The counter also selects the answer. Left at 1 from the last pass, the next dialog would
    // count as number 2, find no second answer and be cancelled.
    dialogs = 0;
    app = std::make_unique<app::ClientApp>(options);
    script_dialog({{zhangsan().user_code, zhangsan().password}});
    ASSERT_TRUE(app->start({}));
    EXPECT_EQ(dialogs, 1);
    other.release();
    platform::qt::InstanceLock third(options.lock_path);
    // The first holder has let go by now, so it is the running app that keeps the lock occupied.
    // Once the app is destroyed the same lock object can claim it, which the last check shows.
    EXPECT_TRUE(third.held_elsewhere());
    EXPECT_FALSE(third.claim());
    app->exit(0);
    app.reset();
    EXPECT_TRUE(third.claim());
}

TEST_F(Startup, ARememberedPasswordThatNoLongerOpensBringsTheDialog) {
    // What a login with both boxes checked left, under a key file that is gone since.
    std::string conf =
        "[Config]\nlastlogin=zhangsan\ncheckautologin=1\ncheckpassword=1\n"
        "user_pwdleng=6\nuser_pwd=" +
        *shell::protect(stored_form(zhangsan().password)) +
        "\n[ServerInfo]\nsernum=1\nip=" + peer->host() + "\nport=" + std::to_string(peer->port()) +
        "\ndiv=" + gbk(zhangsan().division) +
        "\n[WorkServer0]\nid=1\nname=demo\nip=" + peer->host() +
        "\nport=" + std::to_string(peer->port()) + "\n";
    FILE* f = std::fopen((dir + "/conf.ini").c_str(), "w");
    std::fputs(conf.c_str(), f);
    std::fclose(f);
    std::filesystem::remove(shell::user_key_path());
    app = std::make_unique<app::ClientApp>(options);
    QString shown_password;
    app->on_login_dialog = [&](LoginDialog& d) {
        ++dialogs;
        QTimer::singleShot(0, &d, [&d, &shown_password] {
            shown_password = d.findChild<QLineEdit*>("1001")->text();
            d.reject();
        });
    };
    EXPECT_FALSE(app->start({}));
    EXPECT_EQ(dialogs, 1);
    EXPECT_TRUE(shown_password.isEmpty());
    // The fallback is silent: the dialog comes up with an empty password field and no message box.
    EXPECT_TRUE(prompts.boxes().empty());
    EXPECT_EQ(app->exit(1), 0);
}

TEST_F(Startup, GroupClientSwitchLogsNobodyIn) {
    make_app();
    // A dialog is not expected. If one came, the empty script would cancel it and the count would
    // show it.
    script_dialog({});
    // True although nobody is logged in and no window opens, so for this switch the return value
    // does not mean that a main window exists.
    EXPECT_TRUE(app->start({"-g", "client"}));
    EXPECT_EQ(dialogs, 0);
    EXPECT_FALSE(wsclient::session_connection());
    EXPECT_FALSE(app->main_window());
}

TEST_F(Startup, FailedLoginBringsTheDialogBackForcedAndQuitEndsCleanly) {
    make_app();
    script_dialog({{"zhangsan", "wrong"}, {zhangsan().user_code, zhangsan().password}});
    ASSERT_TRUE(app->start({}));
    EXPECT_EQ(dialogs, 2);
    ASSERT_EQ(prompts.boxes().size(), 1u);
    // The quit button asks the modules, stops polling and ends the loop.
    QTimer::singleShot(0, [this] {
        app->main_window()
            ->findChild<QToolButton*>(QString::number(ui::MainWindow::button_quit))
            ->click();
    });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(app->startup().poller()->finished());
    // The whole log is compared, so the order counts: the modules are asked before they are
    // stopped, and nothing else is called on them.
    EXPECT_EQ(modules.log, (std::vector<std::string>{"can_quit", "stop_all"}));
    // The window's place reached the server before the session ended: no box, and the
    // stored rows are there.
    EXPECT_EQ(prompts.boxes().size(), 1u);
    EXPECT_EQ(qztest::work_db_rows(peer->data(),
                                   "select value from sys_ini where key = "
                                   "'zhangsanConfig#width'"),
              (std::vector<std::vector<std::string>>{{"270"}}));
    EXPECT_EQ(app->exit(0), 117);
    EXPECT_FALSE(wsclient::current_config());
}

TEST_F(Startup, QuitWhileTwoChatsOfferLargeFilesEndsTheClientAtOnceAndLeavesNoPartOfThem) {
    // Two friends of zhangsan's, each offered a 3 GB file whose digest takes seconds.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((peer->data() / "work.db").c_str(), &db), SQLITE_OK);
    for (auto [id, name] : {std::pair{1002, "李四"}, std::pair{1003, "王五"}}) {
        const std::string row = "insert into t_friend values (1001, '110000', 0, 1, '110000', " +
                                std::to_string(id) + ", '" + gbk(name) + "', '')";
        EXPECT_EQ(sqlite3_exec(db, row.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);
    const std::string big = dir + "/季度数据.bin";
    // The temporary stream on the left of the comma creates the empty file, then truncate extends
    // it to 3 << 30 = 3221225472 bytes without writing them. The cast to off_t matters, as the
    // shift would overflow a 32-bit int.
    ASSERT_EQ(::truncate((std::ofstream(big), big.c_str()), off_t(3) << 30), 0);
    // Listed after the big file is made and before the app is built, so that a later difference
    // comes from the client.
    std::set<std::string> before;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        before.insert(e.path().filename().string());

    make_app();
    script_dialog({{zhangsan().user_code, zhangsan().password}});
    ASSERT_TRUE(app->start({}));
    ui::MainWindow* w = app->main_window();
    ASSERT_EQ(w->book().friends().size(), 2u);
    for (const auto& f : w->book().friends()) {
        auto* chat = dynamic_cast<ui::ChatWindow*>(w->open_chat(*f));
        ASSERT_TRUE(chat);
        ASSERT_TRUE(chat->offer_paths({big}));
    }
    std::chrono::steady_clock::time_point clicked;
    // The clock starts at the click itself, so login and opening the chats do not count; the time
    // runs until exit has returned.
    QTimer::singleShot(0, [&] {
        clicked = std::chrono::steady_clock::now();
        w->findChild<QToolButton*>(QString::number(ui::MainWindow::button_quit))->click();
    });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(app->exit(0), 117);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count();
    EXPECT_LT(took, 1.0) << "the end waited for the digests";
    // The app is destroyed before the folder is listed again, so that files it removes only at its
    // end are not taken for leftovers.
    app.reset();
    std::set<std::string> after;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        after.insert(e.path().filename().string());
    // What the client keeps of its own: settings, the lock, the module it downloaded.
    for (const char* own : {"conf.ini", "main.lock", "qzresources.so"}) after.erase(own);
    // SetUp wrote conf.ini, so it is in the first list too and must leave both for the sets to
    // match.
    before.erase("conf.ini");
    EXPECT_EQ(after, before) << "a transfer left a file behind";
}

TEST_F(Startup, AutoLoadRunsTheModuleAfterLoginAndNeverOpensAWindow) {
    // Built without the fake modules, because here the module has to run for real and leave its
    // mark in the settings.
    app = std::make_unique<app::ClientApp>(options);
    script_dialog({{zhangsan().user_code, zhangsan().password}});
    // False even though login and module succeed: with this switch the run is over when start
    // returns, and there is no main loop to enter.
    EXPECT_FALSE(app->start({"_AutoLoad", "20000001"}));
    EXPECT_EQ(app->main_window(), nullptr);
    // The argument is read as hexadecimal and stored in decimal: 0x20000001 is 536870913.
    EXPECT_EQ(value("autoload"), "536870913");
    EXPECT_EQ(value("sample_runs"), "1") << "the sample module ran";
    EXPECT_TRUE(app->startup().poller()) << "the keep-alive thread runs meanwhile";
    EXPECT_TRUE(prompts.boxes().empty()) << platform::utf8_lossy(prompts.boxes()[0].text);
    app->exit(1);
}

TEST_F(Startup, AutoLoadServesTheModulesWindowUntilItIsClosed) {
    app = std::make_unique<app::ClientApp>(options);
    script_dialog({{zhangsan().user_code, zhangsan().password}});
    QString closed;
    QTimer closer;
    // start does not return while the module's window is open, so the closing has to come from a
    // timer that fires inside the loop start runs. It repeats because the moment the window
    // appears is not known.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == QString::fromUtf8("文件管理")) {
                closed = w->windowTitle();
                w->close();
            }
    });
    // Must be running before start is called, since nothing after that call is reached until the
    // window is closed.
    closer.start(10);
    EXPECT_FALSE(app->start({"_AutoLoad", "10000001"}));
    EXPECT_EQ(closed, QString::fromUtf8("文件管理")) << "the loop served the file manager";
    // Covers all top-level windows, so a login dialog or progress window left open would fail here
    // as well.
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->isVisible()) << w->windowTitle().toStdString();
    EXPECT_EQ(app->main_window(), nullptr);
    app->exit(1);
}

}  // namespace
