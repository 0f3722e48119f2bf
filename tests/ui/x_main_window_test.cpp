// The main window on a real X server with a window manager, driven by the pointer as a person
// drives it: a friend dragged onto another group moves there, onto 陌生人 it stays; a first
// message while the main window is hidden asks the window manager for attention.
#include <QDragMoveEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QStyleHints>
#include <QTest>
#include <QThread>
#include <QTreeWidget>

#include "fake_modules.h"
#include "main_window_parts.h"
#include "shell/chat/chat_content.h"
#include "suite_peer.h"
#include "transfer/services.h"
#include "ui/chat/friend_chat.h"
#include "ui/main/friend_tree.h"
#include "ui/main/main_window.h"
#include "ui_env.h"
#include "x_desktop.h"

using namespace uitest;
using platform::gbk;
using ui::MainWindow;

namespace {

// What the tree's viewport saw: moves with the button down, and the last place a drag was
// over.
class DragWatch : public QObject {
  public:
    explicit DragWatch(QWidget* viewport) { viewport->installEventFilter(this); }
    int pressed_moves = 0;
    int moves = 0;
    QPoint last;

  protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::MouseMove &&
            (static_cast<QMouseEvent*>(e)->buttons() & Qt::LeftButton)) {
            ++pressed_moves;
        } else if (e->type() == QEvent::DragEnter || e->type() == QEvent::DragMove) {
            ++moves;
            last = static_cast<QDragMoveEvent*>(e)->position().toPoint();
        }
        return false;
    }
};

class XMainWindowTest : public qztest::SuitePeer<XMainWindowTest, UiEnv> {
  protected:
    void SetUp() override {
        UiEnv::SetUp();
        transfer::install_services();
        sql("delete from t_friend");
        sql("delete from t_friend_group");
        open_session_as(*peer, "zhangsan");
        config().set("ServerInfo@div", config().get("division", ""));
        config().set("user_enname", gbk("财政局"));
    }
    void TearDown() override {
        window.reset();
        UiEnv::TearDown();
    }
    void sql(const std::string& text) { work_sql(*peer, text); }
    // 王五 in 同事, 领导 empty, 孙七 a stranger.
    void friends() {
        sql("insert into t_friend_group values (11, 1001, '110000', '" + gbk("同事") + "')");
        sql("insert into t_friend_group values (12, 1001, '110000', '" + gbk("领导") + "')");
        sql("update qz_sequence set next = 13 where name = 'SEQ_FRIEND_GROUP_ID'");
        sql("insert into t_friend values (1001, '110000', 11, 1, '110000', 1003, '" + gbk("王五") +
            "', '')");
        sql("insert into t_friend values (1001, '110000', -1, 1, '110101', 1006, '" + gbk("孙七") +
            "', '')");
    }
    MainWindow& open() {
        MainWindow::Parts parts = test_window_parts(modules);
        parts.screen_size = [] { return QGuiApplication::primaryScreen()->size(); };
        parts.chat_windows = chats_reporting_to(modules, window);
        window = std::make_unique<MainWindow>(std::move(parts));
        return *window;
    }
    shell::Friend* friend_named(const char* name) {
        for (const auto& f : window->book().friends())
            if (f->friend_user_name == gbk(name)) return f.get();
        return nullptr;
    }
    std::vector<std::vector<std::string>> stored_group(int user) {
        return qztest::work_db_rows(
            peer->data(),
            "select friend_group_id from t_friend where friend_user_id = " + std::to_string(user));
    }
    static QStringList labels(QTreeWidgetItem* group) {
        QStringList out;
        for (int i = 0; i < group->childCount(); ++i) out << group->child(i)->text(0);
        return out;
    }
    // Presses the left button on f's row, moves a little (the view takes it for the start of
    // a drag), moves past the drag distance (the drag begins), moves over target and lets go
    // there, each step once the window has seen the one before.
    void drag(shell::Friend* f, QTreeWidgetItem* target) {
        ui::FriendTree* tree = window->tree();
        QWidget* view = tree->viewport();
        QTreeWidgetItem* row = tree->friend_row(f);
        const QRect over = tree->visualItemRect(target);
        const QPoint from = view->mapToGlobal(tree->visualItemRect(row).center());
        const QPoint nudged = from + QPoint(2, 0);
        const QPoint started =
            from + QPoint(QGuiApplication::styleHints()->startDragDistance() + 8, 0);
        const QPoint to = view->mapToGlobal(over.center());
        DragWatch watch(view);
        // The drag runs its own event loop: a step is inside it while the level is higher.
        const int level = QThread::currentThread()->loopLevel();
        auto dragging = [level] { return QThread::currentThread()->loopLevel() > level; };
        auto pointer_at = [](QPoint p) { return [p] { return QCursor::pos() == p; }; };
        PointerScript script({
            {QStringList{"mousemove"} + screen_point(from), pointer_at(from)},
            {{"mousedown", "1"}, [] { return QGuiApplication::mouseButtons() == Qt::LeftButton; }},
            {QStringList{"mousemove"} + screen_point(nudged),
             [&] { return watch.pressed_moves > 0; }},
            {QStringList{"mousemove"} + screen_point(started),
             [&] { return dragging() && watch.moves > 0; }},
            {QStringList{"mousemove"} + screen_point(to),
             [&] { return over.contains(watch.last); }},
            {{"mouseup", "1"}, [&] { return !dragging(); }},
        });
        const bool done = script.run();
        EXPECT_TRUE(done) << script.where().toStdString();
        // Never leave the button down for the next test.
        if (!done) QProcess::execute(QStringLiteral("xdotool"), {"mouseup", "1"});
    }

    qztest::FakeModules modules;
    std::unique_ptr<MainWindow> window;
};

}  // namespace

TEST_F(XMainWindowTest, AFriendDraggedOntoTheStrangersStaysAndOntoAnotherGroupMoves) {
    friends();
    MainWindow& w = open();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.tree()->expandAll();
    shell::Friend* wang = friend_named("王五");
    ASSERT_TRUE(wang);

    drag(wang, w.tree()->group_row(-1));
    EXPECT_EQ(wang->friend_group_id, 11);
    EXPECT_EQ(labels(w.tree()->group_row(11)), QStringList{"王五"});
    EXPECT_EQ(labels(w.tree()->group_row(-1)), QStringList{"孙七"});
    EXPECT_EQ(stored_group(1003), (std::vector<std::vector<std::string>>{{"11"}}));

    drag(wang, w.tree()->group_row(12));
    EXPECT_EQ(wang->friend_group_id, 12);
    EXPECT_EQ(labels(w.tree()->group_row(12)), QStringList{"王五"});
    EXPECT_TRUE(labels(w.tree()->group_row(11)).isEmpty());
    EXPECT_EQ(stored_group(1003), (std::vector<std::vector<std::string>>{{"12"}}));
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(XMainWindowTest, AFirstMessageWhileTheMainWindowIsHiddenAsksForAttention) {
    MainWindow& w = open();  // in the tray: never shown
    w.messages().post(
        platform::msg_chat_message,
        message_to_zhangsan(1002, "李四", shell::encode_text_content(15, 0, gbk("在吗"), {})));
    shell::Friend* li = nullptr;
    ASSERT_TRUE(wait_until([&] { return (li = friend_named("李四")) && w.chat_window(li); }));
    QWidget* chat = w.chat_window(li);
    const auto id = static_cast<unsigned long>(chat->winId());
    // The window manager shows what it was asked: an iconic window that wants attention.
    EXPECT_TRUE(wait_until(
        [&] {
            return net_wm_state(id).contains(QStringLiteral("_NET_WM_STATE_DEMANDS_ATTENTION"));
        },
        10000))
        << net_wm_state(id).join(' ').toStdString();
    EXPECT_TRUE(net_wm_state(id).contains(QStringLiteral("_NET_WM_STATE_HIDDEN")))
        << net_wm_state(id).join(' ').toStdString();
    EXPECT_FALSE(w.isVisible());
}
