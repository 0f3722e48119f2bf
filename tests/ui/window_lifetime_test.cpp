// Windows that go while their own dialogs and threads are still open: the real message boxes
// and dialogs (nested event loops), pushes and presence changes arriving meanwhile, and
// transfers running when the person deletes a friend or quits.
#include "lifetime_env.h"

using namespace uitest;

namespace {

class WindowLifetime : public LifetimeEnv<WindowLifetime> {};

TEST_F(WindowLifetime, AFriendDeletedInTheGroupManagerLeavesNoRowForAPresenceChangeToSort) {
    friends();
    MainWindow& w = open();
    shell::Friend* li = named("李四");
    w.tree()->setCurrentItem(w.tree()->group_row(11));
    bool deleted = false;
    when_modal<ui::GroupManagerDialog>([&](ui::GroupManagerDialog* d) {
        d->select_group(11);
        d->tick({li});
        when_modal<QMessageBox>([](QMessageBox* b) { click(b, QMessageBox::Ok); });
        d->run_command(ui::GroupManagerDialog::cmd_delete);
        deleted = !named("李四");
        // 王五 comes online while the manager is still open: his group is sorted again.
        w.set_state(1, "110000", 1003, 1);
        EXPECT_EQ(labels(11), QStringList{QStringLiteral("王五")});
        d->reject();
    });
    w.run_command(MainWindow::cmd_group_manager);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(labels(11), QStringList{QStringLiteral("王五")});
}

TEST_F(WindowLifetime,
       DeletingAFriendWhoseTransferRunsReturnsAtOnceAndTheirNextMessageFindsANewRow) {
    friends();
    MainWindow& w = open();
    shell::Friend* li = named("李四");
    ui::ChatWindow* chat = chat_with(li);
    ASSERT_TRUE(chat);
    const fs::path file = big_file("大文件.bin", off_t(3) << 30);
    ASSERT_TRUE(chat->offer_paths({file.string()}));
    QPointer<ui::ChatWindow> old(chat);
    w.tree()->setCurrentItem(w.tree()->friend_row(li));
    when_modal<QMessageBox>([this](QMessageBox* b) {
        click(b, QMessageBox::Ok);
        // Arrives as the friend goes: it must not reach a window bound to the record
        // being freed.
        message_from_li("还在吗");
    });
    const auto t0 = Clock::now();
    w.run_command(MainWindow::cmd_delete_friend);
    const double took = seconds_since(t0);
    EXPECT_LT(took, 1.0) << "the delete waited for the hashing";
    EXPECT_FALSE(old && old->isVisible());
    // The queued message comes in as from a stranger, in a window of its own.
    ASSERT_TRUE(wait_until([&] { return named("李四") != nullptr; }));
    shell::Friend* stranger = named("李四");
    EXPECT_TRUE(stranger->is_stranger());
    auto* fresh = dynamic_cast<ui::ChatWindow*>(w.chat_window(stranger));
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, old.data());
    ASSERT_TRUE(wait_until([&] {
        return fresh->conversation().document()->toPlainText().contains(QStringLiteral("还在吗"));
    }));
    EXPECT_EQ(fresh->windowTitle(), QStringLiteral("李四"));
    // The old window goes once its hashing has seen the stop.
    EXPECT_TRUE(wait_until([&] { return old.isNull(); }, 5000));
}

TEST_F(WindowLifetime, QuittingWhileTransfersRunEndsAtOnceAndLeavesNothingHalfWritten) {
    friends();
    MainWindow& w = open();
    ui::ChatWindow* li = chat_with(named("李四"));
    ui::ChatWindow* wang = chat_with(named("王五"));
    ASSERT_TRUE(li && wang);
    const fs::path file = big_file("预算.bin", off_t(3) << 30);
    const std::set<std::string> before = names_in(dir);
    ASSERT_TRUE(li->offer_paths({file.string()}));
    ASSERT_TRUE(wang->offer_paths({file.string()}));
    // A task ending while the windows go posts 2027 to the main window: nothing may be
    // there to take it half-destroyed.
    w.messages().post(platform::msg_files_changed, platform::make_payload(3));
    const auto t0 = Clock::now();
    ASSERT_TRUE(w.quit());
    EXPECT_EQ(ended, 1);
    window.reset();
    ui::end_retired(std::chrono::seconds(10));
    const double took = seconds_since(t0);
    EXPECT_LT(took, 1.0) << "quit waited for the hashing";
    // No temporary file of a transfer stayed behind (quit stores the settings).
    std::set<std::string> after = names_in(dir);
    after.erase("conf.ini");
    EXPECT_EQ(after, before);
}

}  // namespace
