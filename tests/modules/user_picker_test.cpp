// The user picker: the record's bounds and fields, and people of two servers picked through
// the window the host runs.
#include <signal.h>

#include <QListWidget>
#include <QTest>
#include <QTreeWidget>
#include <chrono>
#include <set>
#include <thread>

#include "kit.h"
#include "module_env.h"
#include "searches.h"
#include "user_picker.h"
#include "wsclient/connection.h"
#include "wsclient/services.h"

// Readable failures: lists of rows print as text.
QT_BEGIN_NAMESPACE
static void PrintTo(const QString& s, std::ostream* os) {
    *os << s.toStdString();
}
// PrintTo has to be in QString's own namespace, because GoogleTest finds it through
// argument-dependent lookup.
QT_END_NAMESPACE

using namespace modtest;
using platform::gbk;

namespace {

// The code is derived from the id, so user 2002 gets "u2002", and the names are GBK as the record
// holds them. The field checks below rely on both.
qzkit::PersonItem person(int32_t server, int32_t user, const char* utf8_name) {
    qzkit::PersonItem p;
    p.server_id = server;
    p.user_id = user;
    p.division = "110000";
    p.division_name = gbk("北京市");
    p.user_code = "u" + std::to_string(user);
    p.user_name = gbk(utf8_name);
    return p;
}

// The record with guard bytes after it that nothing may touch.
struct Guarded {
    qz_user_picker_record record{};
    // Has to stay right behind the record: bytes need no alignment, so a write running past the
    // record's end lands here first.
    unsigned char guard[64];
    Guarded(int32_t capacity) {
        std::memset(guard, 0xA5, sizeof guard);
        record.capacity = capacity;
        // Not zero, so that a test notices if filling the record clears it.
        record.flag = 1;
    }
    bool guard_intact() const {
        return std::all_of(guard, guard + sizeof guard, [](unsigned char c) { return c == 0xA5; });
    }
};

// Looks at the raw bytes instead of the fields, so a stray byte behind the end of a short string
// counts too.
bool zero_entry(const qz_picked_user& e) {
    auto* b = reinterpret_cast<const unsigned char*>(&e);
    return std::all_of(b, b + sizeof e, [](unsigned char c) { return c == 0; });
}

TEST(UserPicker, PicksStayWithinTheCapacityAndFillEveryFieldOfEachEntry) {
    userpicker::Picks picks(2);
    EXPECT_TRUE(picks.add(person(1, 1001, "张三")));
    EXPECT_FALSE(picks.add(person(1, 1001, "张三"))) << "nobody is picked twice";
    EXPECT_TRUE(picks.add(person(2, 2002, "李四")));
    EXPECT_FALSE(picks.add(person(2, 2003, "王五"))) << "full";
    // A larger wish is cut to 256, the number of entries the record has room for.
    EXPECT_EQ(userpicker::Picks(100000).capacity(), 256);

    // The smaller of the picks and the record's capacity decides the count: two picks fill 2 of
    // 256 but 1 of 1. A claimed capacity of 100000 still gets the two picks and leaves the guard
    // bytes alone.
    struct Case {
        int32_t capacity;
        int32_t count;
    } cases[] = {{256, 2}, {1, 1}, {100000, 2}};
    for (const auto& c : cases) {
        auto g = std::make_unique<Guarded>(c.capacity);
        userpicker::write_picks(g->record, picks);
        EXPECT_EQ(g->record.count, c.count) << c.capacity;
        EXPECT_EQ(g->record.result, 1);
        EXPECT_EQ(g->record.flag, 1);
        // Entries behind the count have to stay zero; with a capacity of 1 these are entries 1 to
        // 255.
        for (int32_t i = c.count; i < 256; ++i) EXPECT_TRUE(zero_entry(g->record.users[i])) << i;
        EXPECT_TRUE(g->guard_intact());
    }
    auto g = std::make_unique<Guarded>(256);
    userpicker::write_picks(g->record, picks);
    const qz_picked_user& e = g->record.users[1];
    EXPECT_EQ(e.server_id, 2);
    EXPECT_EQ(e.user_id, 2002);
    EXPECT_EQ(std::string(e.division), "110000");
    EXPECT_EQ(std::string(e.division_name), gbk("北京市"));
    EXPECT_EQ(std::string(e.user_code), "u2002");
    EXPECT_EQ(std::string(e.user_name), gbk("李四"));

    // Without room for anybody the run is refused with -1. No callback is set up to close a window
    // here, so the refusal has to come before one opens.
    for (int32_t capacity : {0, -5}) {
        Guarded none(capacity);
        EXPECT_EQ(userpicker::run(0, reinterpret_cast<intptr_t>(&none.record)), -1);
        EXPECT_EQ(none.record.result, 0);
    }
}

class UserPickerHosted : public HostedModuleTest {
  protected:
    // Most tests below need the second server, and the flag is read in SetUp, after this
    // constructor.
    UserPickerHosted() { network = true; }
    // Server 2 stops answering (its connections wait) until resume(); never a sleep.
    void pause_server2() { ASSERT_EQ(::kill(net.work2->pid(), SIGSTOP), 0); }
    // A test that pauses the server has to continue it as well: a stopped process handles no
    // request, and a search waiting on it stays busy until its time-out or a cut.
    void resume_server2() { ASSERT_EQ(::kill(net.work2->pid(), SIGCONT), 0); }
};

// The picker made in this program, whose search threads the test can watch: its copy of the
// module's code asks the host's services directly.
class UserPickerHere : public UserPickerHosted {
  protected:
    void SetUp() override {
        UserPickerHosted::SetUp();
        // After the base SetUp, which brings up the host that these services belong to.
        qzkit::set_services(qz_get_service);
    }
    // The order matters. The server is continued first, in case a failed assertion left it paused,
    // so that searches waiting on it can finish. They are ended while the services are still set,
    // and the host goes last.
    void TearDown() override {
        ::kill(net.work2->pid(), SIGCONT);
        userpicker::end_searches();
        qzkit::set_services(nullptr);
        UserPickerHosted::TearDown();
    }
};

// Servers are the top-level items and carry their id under Qt::UserRole. Gives null when the tree
// or the server is missing, so a caller that uses the item has to check it.
QTreeWidgetItem* server_item(QWidget* w, int32_t id) {
    auto* tree = child<QTreeWidget>(w, "divisions");
    for (int i = 0; tree && i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->data(0, Qt::UserRole).toInt() == id)
            return tree->topLevelItem(i);
    return nullptr;
}

// Chooses division code of server in the tree, as a click does, to list its users.
void open_division(QWidget* w, int32_t server, const char* code) {
    auto* item = server_item(w, server);
    ASSERT_NE(item, nullptr);
    // Expanded before the children are looked at, so that divisions a server lists only on
    // expansion are found too.
    item->setExpanded(true);
    for (int i = 0; i < item->childCount(); ++i)
        if (item->child(i)->text(0).contains(QString::fromUtf8(code))) {
            auto* tree = child<QTreeWidget>(w, "divisions");
            // Setting the current item does not raise itemClicked, so the signal is emitted by
            // hand. A code that matches no child does nothing here and shows up later as missing
            // rows.
            tree->setCurrentItem(item->child(i));
            emit tree->itemClicked(item->child(i), 0);
        }
}

// The rows of the result list, their columns joined by " | ".
QStringList rows(QWidget* w) {
    QStringList out;
    auto* list = child<QTreeWidget>(w, "people");
    for (int i = 0; list && i < list->topLevelItemCount(); ++i) {
        // Empty columns are left out, so a row that reports a failed server reads as its text
        // without trailing separators.
        QStringList columns;
        for (int c = 0; c < list->columnCount(); ++c)
            if (!list->topLevelItem(i)->text(c).isEmpty())
                columns << list->topLevelItem(i)->text(c);
        out << columns.join(QStringLiteral(" | "));
    }
    return out;
}

// Waits until every server of the listed scope has answered.
bool answered(QWidget* w) {
    // Judges by the label alone, which begins with "正在" while servers are still asked. The click
    // that starts the listing therefore has to come before this call; false means the wait ran
    // out.
    return uitest::wait_until(
        [w] { return !child<QLabel>(w, "status")->text().startsWith(QString::fromUtf8("正在")); });
}

void select(QWidget* w, const char* list, const char* utf8_part) {
    const QString part = QString::fromUtf8(utf8_part);
    // Uses findChild directly, because child() would record a failure when the name belongs to a
    // QListWidget, the case handled further down.
    if (auto* tree = w->findChild<QTreeWidget*>(QString::fromUtf8(list))) {
        // Selects each row whose first column contains the part, so "张三" takes the rows of both
        // servers. Earlier selections are not cleared, and calls in a row add up.
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (tree->topLevelItem(i)->text(0).contains(part))
                tree->topLevelItem(i)->setSelected(true);
        return;
    }
    auto* l = child<QListWidget>(w, list);
    for (int i = 0; l && i < l->count(); ++i)
        if (l->item(i)->text().contains(part)) l->item(i)->setSelected(true);
}

// Cancels the picker when a failed assertion leaves it open, so that the test ends.
struct Closes {
    QWidget* w;
    ~Closes() {
        // Also runs when an assertion returns early from the callback; without it run() would stay
        // in the modal window. After ok or cancel the window is hidden and nothing is clicked.
        if (w->isVisible()) click(w, "cancel");
    }
};

// The same name and code exist on both servers, as users 1001 and 2001; the division and server
// columns tell them apart.
const char* const beijing_row = "张三（zhangsan） | 北京市 | 演示工作服务器1（1）";
const char* const shanghai_row = "张三（zhangsan） | 上海市 | 演示工作服务器2（2）";

TEST_F(UserPickerHosted, PeopleOfBothServersArePickedAndTheRecordFilledOnlyOnConfirm) {
    auto g = std::make_unique<Guarded>(256);
    // Set up before run(), which does not return until the modal picker closes. The callback does
    // its work from inside that call.
    when_window([](QWidget* w) {
        Closes closes{w};
        auto* own = server_item(w, 1);
        auto* other = server_item(w, 2);
        ASSERT_TRUE(own && other);
        EXPECT_GE(own->childCount(), 2) << "the own server's divisions are shown at once";
        other->setExpanded(true);
        // An assertion, not an expectation, because child(0) is used next.
        ASSERT_EQ(other->childCount(), 2) << "divisions of the other server";
        EXPECT_EQ(other->child(0)->text(0), QString::fromUtf8("上海市（310000）"));
        open_division(w, 2, "310000");
        ASSERT_TRUE(answered(w));
        EXPECT_TRUE(
            rows(w).contains(QString::fromUtf8("李四（lisi） | 上海市 | 演示工作服务器2（2）")))
            << rows(w).join('\n').toStdString();
        // Somebody is picked before the cancel, so the empty record afterwards shows that picks
        // reach it on confirm and not on add.
        select(w, "people", "李四");
        click(w, "add");
        click(w, "cancel");
    });
    EXPECT_EQ(host().run(userpicker::code, 0, reinterpret_cast<intptr_t>(&g->record)), 0);
    EXPECT_TRUE(downloaded("qzpicker.so"));
    EXPECT_EQ(g->record.result, 0);
    EXPECT_EQ(g->record.count, 0);
    EXPECT_TRUE(zero_entry(g->record.users[0])) << "a cancel writes no entry";

    when_window([](QWidget* w) {
        Closes closes{w};
        open_division(w, 2, "310000");
        ASSERT_TRUE(answered(w));
        // Two selections, then one add for both. One of them is removed again before ok, which
        // leaves a count of 1.
        select(w, "people", "李四");
        select(w, "people", "王五");
        click(w, "add");
        EXPECT_EQ(child<QListWidget>(w, "picked")->count(), 2);
        select(w, "picked", "王五");
        click(w, "remove");
        click(w, "ok");
    });
    // The same record is used again: the cancelled run gave 0 and left it empty, the confirmed one
    // gives 1.
    EXPECT_EQ(host().run(userpicker::code, 0, reinterpret_cast<intptr_t>(&g->record)), 1);
    ASSERT_EQ(g->record.count, 1);
    const qz_picked_user& e = g->record.users[0];
    EXPECT_EQ(e.server_id, 2);
    EXPECT_EQ(e.user_id, 2002);
    EXPECT_EQ(std::string(e.division), "310000");
    EXPECT_EQ(std::string(e.division_name), gbk("上海市"));
    EXPECT_EQ(std::string(e.user_code), "lisi");
    EXPECT_EQ(std::string(e.user_name), gbk("李四"));
    EXPECT_TRUE(g->guard_intact());
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(UserPickerHosted, EnterSearchesEveryServerAndLeavesThePickerOpen) {
    auto g = std::make_unique<Guarded>(256);
    when_window([](QWidget* w) {
        Closes closes{w};
        type(w, "search", "张三");
        // Return in a dialog often presses the default button, which here would close the picker
        // with nothing found yet.
        QTest::keyClick(child<QLineEdit>(w, "search"), Qt::Key_Return);
        EXPECT_TRUE(w->isVisible()) << "Enter searched and did not confirm";
        ASSERT_TRUE(answered(w));
        QStringList found = rows(w),
                    both = {QString::fromUtf8(beijing_row), QString::fromUtf8(shanghai_row)};
        // The servers may answer in either order, so both lists are sorted before they are
        // compared.
        found.sort();
        both.sort();
        EXPECT_EQ(found, both) << found.join('\n').toStdString();
        EXPECT_EQ(child<QLabel>(w, "status")->text(), QString::fromUtf8("找到2个用户。"));
        select(w, "people", "张三");
        click(w, "add");
        uitest::save_screenshot(w, "module_user_picker.png");
        // Enter with the search box empty lists everybody, and still confirms nothing.
        type(w, "search", "");
        // Key_Enter is the key on the number pad, a different code from the Key_Return used above.
        QTest::keyClick(child<QLineEdit>(w, "search"), Qt::Key_Enter);
        ASSERT_TRUE(answered(w));
        EXPECT_EQ(rows(w).size(), 12);
        // Both people were added from the first search and have to survive the new listing, which
        // replaced the rows but not the picks.
        click(w, "ok");
    });
    EXPECT_EQ(host().run(userpicker::code, 0, reinterpret_cast<intptr_t>(&g->record)), 1);
    ASSERT_EQ(g->record.count, 2);
    // A set, because the order of the picks follows the order in which the servers answered.
    std::set<std::pair<int32_t, std::string>> picked;
    for (int i = 0; i < 2; ++i)
        picked.insert({g->record.users[i].user_id, g->record.users[i].division});
    EXPECT_EQ(picked,
              (std::set<std::pair<int32_t, std::string>>{{1001, "110000"}, {2001, "310000"}}));
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(UserPickerHosted, AServerThatCannotBeReachedHasItsOwnRowAndTheOthersStillAnswer) {
    auto g = std::make_unique<Guarded>(256);
    // The callback stops the server itself: stopped any earlier, it might not be in the picker's
    // list at all.
    when_window([this](QWidget* w) {
        Closes closes{w};
        net.work2->stop();  // after the picker listed it
        type(w, "search", "张三");
        click(w, "find");
        ASSERT_TRUE(answered(w));
        QStringList found = rows(w);
        ASSERT_EQ(found.size(), 2) << found.join('\n').toStdString();
        // Taking out the known row leaves the failure row, whichever of the two came first.
        found.removeAll(QString::fromUtf8(beijing_row));
        ASSERT_EQ(found.size(), 1) << "server 1's answer";
        // Only the start is compared; what follows the words for a failed connection is left open.
        EXPECT_TRUE(found[0].startsWith(QString::fromUtf8("演示工作服务器2（2）：无法连接")))
            << found[0].toStdString();
        EXPECT_EQ(child<QLabel>(w, "status")->text(),
                  QString::fromUtf8("找到1个用户；1个服务器未能查找。"));
        uitest::save_screenshot(w, "module_user_picker_unreachable.png");
        // The failure row is nobody to pick.
        child<QTreeWidget>(w, "people")->selectAll();
        click(w, "add");
        EXPECT_EQ(child<QListWidget>(w, "picked")->count(), 1);
        click(w, "ok");
    });
    EXPECT_EQ(host().run(userpicker::code, 0, reinterpret_cast<intptr_t>(&g->record)), 1);
    EXPECT_EQ(g->record.count, 1);
    EXPECT_EQ(g->record.users[0].user_id, 1001);
    EXPECT_TRUE(prompts.boxes().empty()) << "no box for the server that did not answer";
}

TEST_F(UserPickerHere, EveryNewScopeStartsEmptyAndALateAnswerOfAnOlderOneNeverShows) {
    // Shown without a modal loop, so the test keeps control and decides when events run.
    userpicker::UserPickerDialog d(256);
    d.show();
    // Paused before the search starts, so that the one row can only come from server 1 and server
    // 2's search is surely pending.
    pause_server2();
    type(&d, "search", "张三");
    click(&d, "find");
    ASSERT_TRUE(uitest::wait_until([&] { return rows(&d).size() == 1; }));
    EXPECT_EQ(rows(&d)[0], QString::fromUtf8(beijing_row)) << "server 1 answered first";
    EXPECT_TRUE(child<QLabel>(&d, "status")->text().contains(QString::fromUtf8("还有1个服务器")));

    // Another division while server 2 is still asked: the search's rows go at once.
    open_division(&d, 1, "110101");
    EXPECT_TRUE(rows(&d).isEmpty());
    // Returns once the division is listed, although the older search is still waiting for server
    // 2.
    ASSERT_TRUE(answered(&d));
    const QStringList division = {
        QString::fromUtf8("孙七（sunqi） | 北京市东城区 | 演示工作服务器1（1）")};
    EXPECT_EQ(rows(&d), division);

    // Server 2 answers the old search now: its 张三 is not shown.
    resume_server2();
    ASSERT_TRUE(uitest::wait_until([] { return userpicker::busy_searches() == 0; }));
    // The search thread is done, but its answer may still be queued for this thread. Delivering it
    // now gives it the chance to show wrongly before the rows are compared.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(rows(&d), division);

    // Answers already on their way when the scope changes are dropped as well.
    type(&d, "search", "张三");
    click(&d, "find");
    // The loop below yields without running events, so finished answers stay queued while the
    // scope changes. The 20 seconds bound it should a search hang.
    QDeadlineTimer deadline(20000);
    while (userpicker::busy_searches() > 0 && !deadline.hasExpired()) std::this_thread::yield();
    ASSERT_EQ(userpicker::busy_searches(), 0u) << "both servers answered, nothing delivered yet";
    open_division(&d, 1, "110101");
    ASSERT_TRUE(answered(&d));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(rows(&d), division);

    // A server chosen in the tree: nothing of the division stays.
    child<QTreeWidget>(&d, "divisions")->setCurrentItem(server_item(&d, 2));
    EXPECT_TRUE(rows(&d).isEmpty());
    // A new search clears what was listed before its first answer.
    open_division(&d, 1, "110101");
    ASSERT_TRUE(answered(&d));
    type(&d, "search", "李四");
    QTest::keyClick(child<QLineEdit>(&d, "search"), Qt::Key_Return);
    // Looked at before any wait, so the division's row must have gone with the key press and not
    // with the first answer.
    EXPECT_TRUE(rows(&d).isEmpty());
    ASSERT_TRUE(answered(&d));
    EXPECT_EQ(rows(&d).size(), 2);
}

TEST_F(UserPickerHere, APickerClosedWhileItSearchesGoesAtOnceAndItsLateAnswerIsDropped) {
    pause_server2();
    // On the heap, so that the test can destroy it in the middle of a search.
    auto* d = new userpicker::UserPickerDialog(256);
    d->show();
    type(d, "search", "张三");
    click(d, "find");
    // Server 1's row has to be in first; then server 2's search is the one left, and the count of
    // 1 after the delete is exact.
    ASSERT_TRUE(uitest::wait_until([&] { return rows(d).size() == 1; }));
    delete d;
    EXPECT_EQ(userpicker::busy_searches(), 1u) << "the dialog went without waiting for server 2";
    resume_server2();
    ASSERT_TRUE(uitest::wait_until([] { return userpicker::busy_searches() == 0; }));
    QCoreApplication::sendPostedEvents();  // the answer finds no dialog
}

TEST_F(UserPickerHosted, TheModulesEndJoinsASearchThatOutlivedItsPicker) {
    auto g = std::make_unique<Guarded>(256);
    pause_server2();
    when_window([](QWidget* w) {
        Closes closes{w};
        type(w, "search", "张三");
        click(w, "find");
        // Server 1 is done at this point, so the cancel leaves exactly the search on the paused
        // server running.
        ASSERT_TRUE(uitest::wait_until([&] { return rows(w).size() == 1; }));
        click(w, "cancel");
    });
    EXPECT_EQ(host().run(userpicker::code, 0, reinterpret_cast<intptr_t>(&g->record)), 0);
    // Server 2's answer is still to come when the module ends (TearDown): the end waits for
    // it, so no thread is left running in the unloaded library.
    resume_server2();
}

// Quit ends the module while a search waits on a server that took the connection and never
// answers: the host's end cuts that wait instead of sitting out the receive time-out.
TEST_F(UserPickerHosted, QuitEndsASearchWaitingOnASilentServerWellWithinItsTimeOut) {
    // Puts the old time-outs back when the test ends, also after a failed assertion; they are
    // shared by the tests that run later.
    struct Timeouts {
        wsclient::ConnectionTimeouts before = wsclient::default_timeouts();
        ~Timeouts() { wsclient::set_default_timeouts(before); }
    } restore;
    const int timeout_ms = 5000;
    // Set before the search makes its connections, so that its wait on the silent server would
    // last 5 seconds if nothing cut it.
    wsclient::set_default_timeouts({timeout_ms, timeout_ms, timeout_ms});
    // Declared after restore and so destroyed before it: the server runs again first, then the
    // time-outs return.
    struct Resumes {
        pid_t pid;
        ~Resumes() { ::kill(pid, SIGCONT); }
    } resumes{net.work2->pid()};
    pause_server2();

    auto g = std::make_unique<Guarded>(256);
    when_window([](QWidget* w) {
        Closes closes{w};
        type(w, "search", "张三");
        click(w, "find");
        ASSERT_TRUE(uitest::wait_until([&] { return rows(w).size() == 1; }));
        click(w, "cancel");
    });
    EXPECT_EQ(host().run(userpicker::code, 0, reinterpret_cast<intptr_t>(&g->record)), 0);

    // As the client's quit does: the modules' threads are asked to stop, then the host ends.
    const auto start = std::chrono::steady_clock::now();
    host().stop_all();
    shell::end_module_host();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    RecordProperty("end_ms", static_cast<int>(took));
    // The limit is 5000 / 10 = 500 ms, far below the 5 seconds that sitting out the receive
    // time-out would take.
    EXPECT_LT(took, timeout_ms / 10)
        << "the end took " << took << " ms of a " << timeout_ms << " ms time-out";
    EXPECT_TRUE(prompts.boxes().empty()) << "the cut search shows nothing";
}

TEST_F(UserPickerHosted, ASmallCapacityRefusesMoreAndSaysSo) {
    auto g = std::make_unique<Guarded>(1);
    QString said;
    when_window([&](QWidget* w) {
        Closes closes{w};
        open_division(w, 1, "110000");
        ASSERT_TRUE(answered(w));
        select(w, "people", "张三");
        select(w, "people", "李四");
        // Set up before the click, which does not return until the message box is answered.
        // Passing w keeps the helper from taking the picker itself, also a modal window, for the
        // box.
        answer_box(w, &said);
        click(w, "add");
        // Two people were selected: the first fits the capacity of 1, the second raises the box
        // and is left out.
        EXPECT_EQ(child<QListWidget>(w, "picked")->count(), 1);
        click(w, "ok");
    });
    EXPECT_EQ(host().run(userpicker::code, 0, reinterpret_cast<intptr_t>(&g->record)), 1);
    EXPECT_EQ(said, QString::fromUtf8("最多只能选择1个用户。"));
    EXPECT_EQ(g->record.count, 1);
    EXPECT_TRUE(zero_entry(g->record.users[1]));
}

}  // namespace
