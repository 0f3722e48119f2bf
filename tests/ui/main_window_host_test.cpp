// The main window on a real module host: the modules it calls are signed libraries that a
// work server stores, downloaded, checked and loaded as any module is.
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <filesystem>

#include "main_window_parts.h"
#include "peers.h"
#include "shell/modules/module_calls.h"
#include "shell/modules/module_host.h"
#include "transfer/services.h"
#include "ui/main/friend_tree.h"
#include "ui/main/group_dialogs.h"
#include "ui/main/main_window.h"
#include "ui_env.h"
#include "wsclient/connection.h"

using namespace uitest;
using platform::gbk;
using ui::MainWindow;

namespace {

// Each test runs against its own server process, which offers the modules found in
// QZ_FRIEND_TOOLS_DIR, and a module host bound to the session opened on it. Tests steer the loaded
// modules and read their run counts through configuration keys beginning with tf.
class MainWindowHost : public UiEnv {
  protected:
    // The order matters: the services are installed before the session opens, and the host comes
    // last because its constructor takes that session.
    void SetUp() override {
        UiEnv::SetUp();
        transfer::install_services();
        shell::install_module_services();
        qztest::PeerOptions o;
        o.init_args = {"--modules", QZ_FRIEND_TOOLS_DIR};
        peer = qztest::Peer::start(o);
        auto& session = open_session_as(*peer, "zhangsan");
        config().set("ServerInfo@div", config().get("division", ""));
        shell::replace_module_host(std::make_unique<shell::ModuleHost>(session, qz_get_service));
    }
    // The hook is static and would outlive the test. The window goes before the module host ends,
    // since it holds a pointer to modules, whose calls that host serves.
    void TearDown() override {
        ui::ChooseGroupDialog::hook = nullptr;
        window.reset();
        shell::end_module_host();
        UiEnv::TearDown();
    }
    MainWindow& open() {
        MainWindow::Parts parts = test_window_parts(modules, &ended);
        window = std::make_unique<MainWindow>(std::move(parts));
        return *window;
    }
    QStringList labels(QTreeWidgetItem* group) {
        QStringList out;
        for (int i = 0; i < group->childCount(); ++i) out << group->child(i)->text(0);
        return out;
    }

    std::unique_ptr<qztest::Peer> peer;
    shell::HostModuleCalls modules;
    std::unique_ptr<MainWindow> window;
    int ended = 0;
};

TEST_F(MainWindowHost, AddFriendsRunsTheUserPickerModuleAndStoresWhomItPicked) {
    MainWindow& w = open();
    // The accept is queued, not called here, so it is delivered once an event loop runs after the
    // hook returns.
    ui::ChooseGroupDialog::hook = [](ui::ChooseGroupDialog& d) {
        QTimer::singleShot(0, &d, [&d] { d.accept(); });
    };
    w.findChild<QToolButton*>(QString::number(MainWindow::button_add_friends))->click();
    EXPECT_TRUE(prompts.boxes().empty()) << platform::utf8_lossy(prompts.boxes()[0].text);
    EXPECT_TRUE(std::filesystem::exists(dir + "/picker.so")) << "downloaded from the server";
    EXPECT_TRUE(modules.find_loaded(shell::module_user_picker));
    EXPECT_EQ(labels(w.tree()->group_row(0)), (QStringList{"李四", "王五"}));
    EXPECT_EQ(qztest::work_db_rows(
                  peer->data(), "select friend_user_id, friend_group_id from t_friend order by 1"),
              (std::vector<std::vector<std::string>>{{"1002", "0"}, {"1003", "0"}}));

    // Cancelled in the picker: nothing more.
    config().set("tf.picker.cancel", "1");
    w.findChild<QToolButton*>(QString::number(MainWindow::button_add_friends))->click();
    // The run count rises to 2, so the picker did run again, while the book keeps the 2 friends
    // from the first run.
    EXPECT_EQ(config().get("tf.268435459.runs", ""), "2");
    EXPECT_EQ(w.book().friends().size(), 2u);
}

TEST_F(MainWindowHost, RenamingAGroupTakesTheEditorModulesText) {
    MainWindow& w = open();
    shell::FriendGroup* g = w.book().create_group(gbk("同事"));
    ASSERT_TRUE(g);
    // The group was created in the book directly, so its row has to be added to the tree by hand
    // before it can be selected.
    w.tree()->add_group_row(g);
    w.tree()->setCurrentItem(w.tree()->group_row(g->id));
    config().set("tf.editor.text", gbk("领导班子"));
    w.run_command(MainWindow::cmd_rename_group);
    EXPECT_EQ(w.tree()->group_row(g->id)->text(0), QStringLiteral("领导班子"));
    EXPECT_EQ(qztest::work_db_rows(peer->data(), "select friend_group_name from t_friend_group"),
              (std::vector<std::vector<std::string>>{{gbk("领导班子")}}));
}

// The first close gets its answer from the prompt module and the second from the stored setting,
// so the module's run count ends at 1.
TEST_F(MainWindowHost, TheCloseBoxAsksThePromptModuleAndQuitsOnlyWhenEveryModuleAgrees) {
    MainWindow& w = open();
    w.show();
    config().set("tf.close.choice", "1");  // quit, and do not ask again
    config().set("tf.canquit", "0");
    w.close();
    EXPECT_EQ(ended, 0) << "the loaded close prompt refused";
    EXPECT_TRUE(w.isVisible());
    // The choice and the dropped hint are stored even though the quit was refused, and the second
    // close relies on that.
    EXPECT_EQ(value("zhangsanConfig#closeset"), "0");
    EXPECT_EQ(value("zhangsanConfig#closehint"), "0");
    config().set("tf.canquit", "1");
    w.close();  // no hint now: the close setting 0 quits
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(config().get("tf.268435464.runs", ""), "1");
}

}  // namespace
