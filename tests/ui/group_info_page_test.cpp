// The group information page on the real group server: the members loaded in the background,
// the menu by role, adding and removing through the page, and the pushes that reload it.
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTreeWidget>
#include <cstring>

#include "group_page_env.h"
#include "shell/groups/group_members.h"
#include "ui/groups/group_info_page.h"
#include "ui/ui_text.h"

using platform::gbk;

namespace {

QStringList menu_texts(QMenu* m) {
    QStringList t;
    for (QAction* a : m->actions()) t << a->text();
    return t;
}

// Finds the entry by its command id, not its text. It also gives false when the menu has no such
// entry, so a false result means "greyed" only once the menu's texts have been checked.
bool remove_enabled(QMenu* m) {
    for (QAction* a : m->actions())
        if (a->data().toInt() == ui::GroupInfoPage::cmd_remove) return a->isEnabled();
    return false;
}

QStringList names(QTreeWidget* list) {
    QStringList t;
    for (int i = 0; i < list->topLevelItemCount(); ++i) t << list->topLevelItem(i)->text(0);
    return t;
}

}  // namespace

class GroupInfoPageNet : public uitest::GroupPageEnv {};

TEST_F(GroupInfoPageNet, TheAdministratorAddsAndRemovesAndEveryPushReloads) {
    std::string zhang_session, lisi_session;
    auto lisi = login("lisi", &lisi_session);
    auto zhang = login("zhangsan", &zhang_session);
    int32_t id = -1;
    std::string ctime;
    ASSERT_EQ(group::createGroup(gbk("预算科"), &id, &ctime), 0);
    ASSERT_EQ(group::addGroupUsers(id, {lisi}), 0);

    // createGroup was given no bulletin, so the text expected in the bulletin box below can only
    // come from this entry.
    shell::GroupEntry g{id, gbk("预算科"), gbk("本周五交报表"), ctime, shell::role_owner};
    become(zhang_session, nullptr);
    ui::GroupInfoPage page(g, modules);
    // The page did not exist yet when become() ran, so null was passed there and the page's own
    // message target is set here, before the first wait.
    to_page = &page.messages();
    page.show();
    // Checked before any wait: the members load in the background, so the page has to report
    // loading until an answer is handled.
    EXPECT_EQ(page.view_state(), ui::GroupInfoPage::loading);
    auto* list = page.members_view();
    ASSERT_TRUE(
        uitest::wait_until([&] { return page.view_state() == ui::GroupInfoPage::shown_list; }));
    EXPECT_TRUE(list->isVisible());
    EXPECT_EQ(control<QPlainTextEdit>(&page, ui::GroupInfoPage::bulletin)->toPlainText(),
              QStringLiteral("本周五交报表"));
    // The order matters for the rest of the test: row 0 is taken as zhangsan, the owner, and row 1
    // as lisi.
    ASSERT_EQ(names(list), (QStringList{ui::shown(zhang.user_name), ui::shown(lisi.user_name)}));
    EXPECT_EQ(list->topLevelItem(1)->text(2), QStringLiteral("lisi"));
    uitest::save_screenshot(&page, "group_info_page.png");
    // With the width check below, this shows that the four columns fit side by side and that none
    // cuts off lisi's texts.
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    for (int c = 0; c < 4; ++c)
        EXPECT_GE(list->columnWidth(c),
                  list->fontMetrics().horizontalAdvance(list->topLevelItem(1)->text(c)))
            << c;

    // The administrator's own row cannot be removed; another member's can.
    list->setCurrentItem(list->topLevelItem(0));
    QMenu* menu = page.context_menu();
    EXPECT_EQ(menu_texts(menu),
              (QStringList{QStringLiteral("添加用户(&A)"), QStringLiteral("删除用户(&D)"),
                           QStringLiteral("刷新用户(&R)")}));
    EXPECT_FALSE(remove_enabled(menu));
    list->setCurrentItem(list->topLevelItem(1));
    // The menu is asked for again after the selection moved, so the test does not rely on an
    // earlier menu following the selection.
    EXPECT_TRUE(remove_enabled(page.context_menu()));

    // Both selected: only lisi goes, and the server's event reloads the list.
    list->topLevelItem(0)->setSelected(true);
    list->topLevelItem(1)->setSelected(true);
    // Queued before the command runs, because the question is asked and answered inside
    // run_command.
    prompts.answer_next(platform::Answer::ok);
    page.run_command(ui::GroupInfoPage::cmd_remove);
    EXPECT_EQ(prompts.boxes().back().text, gbk("确定要移除此群组成员吗？"));
    ASSERT_TRUE(uitest::wait_until([&] { return list->topLevelItemCount() == 1; }));
    // The count alone would also fit if the wrong member had gone; the one left must be the owner.
    EXPECT_EQ(page.members()[0].user.user_code, "zhangsan");

    // Adding through the picker: the one already a member is dropped, lisi comes back.
    modules.work[shell::module_user_picker] = [&](intptr_t, intptr_t b) {
        // The fake picker gets the caller's record as an integer in its second argument and fills
        // it in place, so the choice travels back through that memory.
        auto* r = reinterpret_cast<qz_user_picker_record*>(b);
        r->count = 2;
        for (int i = 0; i < 2; ++i) {
            // Index 0 is zhangsan, still a member, and index 1 is lisi, just removed: one
            // duplicate and one real addition.
            const group::UserRecord& u = i == 0 ? zhang : lisi;
            r->users[i].server_id = u.user_sid;
            r->users[i].user_id = u.user_id;
            std::strcpy(r->users[i].division, u.user_dcode.c_str());
            std::strcpy(r->users[i].division_name, u.user_dname.c_str());
            std::strcpy(r->users[i].user_code, u.user_code.c_str());
            std::strcpy(r->users[i].user_name, u.user_name.c_str());
        }
        r->result = 1;
        return 1;
    };
    // The removal question is already among the boxes, so later checks compare with this count and
    // not with zero.
    const std::size_t boxes = prompts.boxes().size();
    page.run_command(ui::GroupInfoPage::cmd_add);
    // One member plus two picked would make three rows if the duplicate were added again; two
    // shows that it was dropped.
    ASSERT_TRUE(uitest::wait_until([&] { return list->topLevelItemCount() == 2; }));
    EXPECT_EQ(prompts.boxes().size(), boxes) << "a taken request shows nothing";

    // New details: the bulletin follows without a reload.
    ASSERT_EQ(group::updateGroup(id, gbk("预算科"), gbk("下周一开会")), 0);
    auto* bulletin = control<QPlainTextEdit>(&page, ui::GroupInfoPage::bulletin);
    ASSERT_TRUE(uitest::wait_until(
        [&] { return bulletin->toPlainText() == QStringLiteral("下周一开会"); }));
    // The page's own copy of the group has to follow too, not just the text in the box.
    EXPECT_EQ(page.group().group_bulletin, gbk("下周一开会"));

    // lisi is no administrator: her menu only refreshes, and her commands do nothing.
    shell::GroupEntry as_member = g;
    as_member.role = shell::role_member;
    become(lisi_session, nullptr);
    ui::GroupInfoPage hers(as_member, modules);
    ASSERT_TRUE(
        uitest::wait_until([&] { return hers.view_state() == ui::GroupInfoPage::shown_list; }));
    hers.members_view()->setCurrentItem(hers.members_view()->topLevelItem(0));
    EXPECT_EQ(menu_texts(hers.context_menu()), QStringList{QStringLiteral("刷新用户(&R)")});
    // Everything is selected first, so that a removal that does nothing is due to her role and not
    // to an empty selection.
    hers.members_view()->selectAll();
    hers.run_command(ui::GroupInfoPage::cmd_remove);
    hers.run_command(ui::GroupInfoPage::cmd_add);
    // The one call is the owner's earlier addition; a picker opened by her command would make it
    // two.
    EXPECT_EQ(modules.count(shell::module_user_picker), 1);
    EXPECT_EQ(prompts.boxes().size(), boxes);
}

class GroupInfoPageOffline : public uitest::UiEnv {};

TEST_F(GroupInfoPageOffline, AFailedLoadShowsOnlyRetryWhichLoadsAgain) {
    group::install_services();
    // The group client's state outlives a single page, so it is reset before the test and again
    // after the pool is destroyed.
    group::reset_state();
    config().set("groupserver_ip", "127.0.0.1");
    // Normally nothing listens on this port of the local machine, so each load ends in failure
    // without a server.
    config().set("groupserver_port", "1");
    qztest::FakeModules modules;
    ui::GroupInfoPage page({5, "g", "", "", shell::role_owner}, modules);
    page.show();
    auto* retry = control<QPushButton>(&page, ui::GroupInfoPage::retry_button);
    auto* busy = control<QWidget>(&page, ui::GroupInfoPage::animation);
    EXPECT_TRUE(busy->isVisible());
    ASSERT_TRUE(uitest::wait_until([&] { return page.view_state() == ui::GroupInfoPage::failed; }));
    EXPECT_TRUE(retry->isVisible());
    EXPECT_FALSE(busy->isVisible());
    EXPECT_FALSE(page.members_view()->isVisible());
    // click() runs the connected handler before it returns, so the new state can be checked
    // without a wait.
    retry->click();
    EXPECT_EQ(page.view_state(), ui::GroupInfoPage::loading);
    EXPECT_TRUE(busy->isVisible());
    // This also waits out the second load, so it has ended before the pool is destroyed; the page
    // itself lives until the end of the scope.
    ASSERT_TRUE(uitest::wait_until([&] { return page.view_state() == ui::GroupInfoPage::failed; }));
    group::destroy_pool();
    group::reset_state();
}

// The page's pushes without a server: a cut-short event 3 changes nothing (the panel's rule),
// a whole one the bulletin; events 1, 2 and 5 load the members again, others do not.
TEST_F(GroupInfoPageOffline, AWholeEvent3ChangesTheBulletinAndMemberEventsReload) {
    group::install_services();
    group::reset_state();
    config().set("groupserver_ip", "127.0.0.1");
    config().set("groupserver_port", "1");
    qztest::FakeModules modules;
    ui::GroupInfoPage page({5, gbk("预算科"), gbk("旧公告"), "", shell::role_owner}, modules);
    auto* bulletin = control<QPlainTextEdit>(&page, ui::GroupInfoPage::bulletin);
    auto deliver = [&](const std::string& content) {
        shell::GroupPush p;
        p.group_id = 5;
        p.flag = shell::push_event;
        p.msg = content;
        page.messages().send(platform::msg_group_notification,
                             std::make_unique<ui::GroupPushPayload>(std::move(p)));
    };
    auto text = [](const std::string& t) {
        std::string b;
        // Writes the length as four bytes, highest first, then the text: "ok" becomes 0, 0, 0, 2,
        // 'o', 'k'.
        for (int s = 24; s >= 0; s -= 8) b += char((t.size() >> s) & 0xff);
        return b + t;
    };
    // The length 8 is given because the literal starts with a null byte and would otherwise yield
    // an empty string. The fourth byte is the event number, and the group's name comes before the
    // bulletin.
    const std::string head = std::string("\0\1\0\3\0\0\0\2", 8) + text("ok") + text(gbk("决算科"));
    // Three characters take six bytes in GBK, ten with the length. Seven are kept, so the length
    // still says six while only three bytes follow.
    deliver(head + text(gbk("新公告")).substr(0, 7));
    EXPECT_EQ(bulletin->toPlainText(), QStringLiteral("旧公告"));
    // The new name arrived whole, yet it is not applied either: the event counts completely or not
    // at all.
    EXPECT_EQ(page.group().group_name, gbk("预算科"));
    deliver(head + text(gbk("新公告")));
    EXPECT_EQ(bulletin->toPlainText(), QStringLiteral("新公告"));
    EXPECT_EQ(page.group().group_name, gbk("决算科"));

    for (int number : {1, 2, 5, 4, 6}) {
        // Each round starts from failed, so loading afterwards can only come from this event. The
        // first round waits out the load begun by the constructor. With 4 and 6 last, no load is
        // running when the pool is destroyed.
        ASSERT_TRUE(
            uitest::wait_until([&] { return page.view_state() == ui::GroupInfoPage::failed; }));
        // The braces list twelve single bytes, so the nulls are kept; only the fourth, the event
        // number, changes between rounds.
        deliver(std::string{0, 1, 0, char(number), 0, 0, 0, 0, 0, 0, 0, 0});
        const bool reloads = number == 1 || number == 2 || number == 5;
        EXPECT_EQ(page.view_state() == ui::GroupInfoPage::loading, reloads) << number;
    }
    group::destroy_pool();
    group::reset_state();
}

// Loads that overlap: the answer of an earlier one is dropped, the latest one decides.
TEST_F(GroupInfoPageOffline, OnlyTheLatestLoadsAnswerIsShown) {
    group::install_services();
    group::reset_state();
    config().set("groupserver_ip", "127.0.0.1");
    config().set("groupserver_port", "1");
    qztest::FakeModules modules;
    ui::GroupInfoPage page({5, "g", "", "", shell::role_owner}, modules);
    // The constructor's load really ends here, leaving the second as the only one under way when
    // the made-up answer arrives.
    ASSERT_TRUE(uitest::wait_until([&] { return page.view_state() == ui::GroupInfoPage::failed; }));
    page.load();  // the second load
    // The 1 marks this as the first load's answer. Were it accepted, the page would leave the
    // loading state at once.
    page.messages().send(platform::msg_group_members_loaded,
                         std::make_unique<ui::LoadAnswer>(nullptr, 1), 0);
    EXPECT_EQ(page.view_state(), ui::GroupInfoPage::loading) << "the first load's late answer";
    // Only the second load's own failure may end the loading state.
    ASSERT_TRUE(uitest::wait_until([&] { return page.view_state() == ui::GroupInfoPage::failed; }));
    group::destroy_pool();
    group::reset_state();
}
