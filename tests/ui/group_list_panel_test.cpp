// The group list panel: its states, the tree rebuilt from a loaded list that it frees, the
// menus, and two clients on the real group server seeing each other's changes.
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>
#include <cstring>

#include "fake_modules.h"
#include "group/keys.h"
#include "group/operations.h"
#include "group/pool.h"
#include "group/requests.h"
#include "group/services.h"
#include "group/threads.h"
#include "group_page_env.h"
#include "group_pushes.h"
#include "peers.h"
#include "shell/chat/chat_content.h"
#include "shell/groups/group_members.h"
#include "ui/groups/group_chat_window.h"
#include "ui/groups/group_list_panel.h"
#include "ui/retired.h"
#include "ui_env.h"
#include "wsclient/services.h"

using platform::gbk;
using uitest::wait_until;

namespace {

// Kept at namespace level because the slot takes a plain function, which cannot capture a counter.
// It outlives each test, so SetUp sets it back to 0.
int freed_lists = 0;
// Counts and then really frees, so the lists the panel hands back do not leak. The cast bridges
// the slot's record type and the one the client's own free function takes.
void counting_free(qz_record_list** l) {
    ++freed_lists;
    wsclient::free_record_list(reinterpret_cast<wsclient::RecordList**>(l));
}

// The caller owns the result until list_of wraps it. In these tests flag 1 gives the owner's menu,
// while 0 and 2 stand for an ordinary member.
group::GroupInfo* info(int id, const char* name, int flag) {
    auto* g = new group::GroupInfo;
    g->group_id = id;
    g->group_name = gbk(name);
    g->flag = flag;
    return g;
}

// Moves the vector of pointers into a new RecordList without copying the records. After the send
// the list is the panel's to free, through the slot that counting_free occupies.
std::unique_ptr<platform::Payload> list_of(std::vector<wsclient::OwnedRecord*> records) {
    return std::make_unique<group::ListPayload>(new wsclient::RecordList(std::move(records)));
}

// Keeps the menu's order. A separator has an empty text and would add an empty string, so
// comparing whole lists also shows that no separator is there.
QStringList menu_texts(QMenu* m) {
    QStringList t;
    for (QAction* a : m->actions()) t << a->text();
    return t;
}

}  // namespace

class GroupPanel : public uitest::UiEnv {
  protected:
    void SetUp() override {
        UiEnv::SetUp();
        // Installed after the base set-up, so nothing that set-up installs can take the slot back
        // from the counter.
        wsclient::install_service<QZ_SLOT_FREE_RECORD_LIST>(counting_free);
        freed_lists = 0;
    }
    void TearDown() override {
        // The windows the panels retired hold the modules: they go first.
        ui::end_retired(std::chrono::seconds(5));
        UiEnv::TearDown();
    }
    // The panel keeps a pointer to modules and callbacks that capture this, so it must not outlive
    // the fixture. load_groups merely counts: no list arrives until a test sends one. The default
    // user id, 1001, is the id that the event pushes below carry for the user's own actions.
    std::unique_ptr<ui::GroupListPanel> make_panel(shell::GroupIdentity me = {1, "110000", 1001}) {
        ui::GroupListPanel::Parts parts;
        parts.modules = &modules;
        parts.load_groups = [this] { ++loads; };
        parts.notice_window = [this] { return &notices; };
        parts.me = me;
        auto p = std::make_unique<ui::GroupListPanel>(std::move(parts));
        p->resize(260, 400);
        return p;
    }
    // A null from chat_window passes through the cast unchanged, so tests can assert on the result
    // to learn whether a window exists.
    static ui::GroupChatWindow* window_of(ui::GroupListPanel& p, int id) {
        return static_cast<ui::GroupChatWindow*>(p.chat_window(id));
    }
    qztest::FakeModules modules;
    platform::RecordingTarget notices;
    int loads = 0;
};

// Drives the panel by messages alone: connecting, loading after login, 3 for a failed load, 2
// again on retry, 4 with a list and 5 when the group client fails.
TEST_F(GroupPanel, StatesRebuildAndTheReceivedListFreed) {
    auto p = make_panel();
    auto* text = control<QLabel>(p.get(), ui::GroupListPanel::state_text);
    auto* retry = control<QPushButton>(p.get(), ui::GroupListPanel::retry_button);
    auto* busy = control<QWidget>(p.get(), ui::GroupListPanel::animation);
    // Qt reports a child as visible only while its parents are shown, so the panel is shown before
    // the visibility checks.
    p->show();
    EXPECT_EQ(text->text(), QStringLiteral("正在连接服务器..."));
    EXPECT_TRUE(busy->isVisible());
    p->messages().send(platform::msg_group_login_done);
    EXPECT_EQ(text->text(), QStringLiteral("正在加载群组信息..."));
    // The last argument is the load's result. With -1 the record in the list is ignored and the
    // retry button appears.
    p->messages().send(platform::msg_group_list_loaded, list_of({info(1, "a", 1)}), -1);
    EXPECT_EQ(p->state(), 3);
    EXPECT_TRUE(retry->isVisible());
    EXPECT_FALSE(busy->isVisible());
    EXPECT_EQ(freed_lists, 1) << "a failed load's list is freed too";
    // The click asks for a new load once and goes back to the loading state at once, before any
    // list has come.
    retry->click();
    EXPECT_EQ(p->state(), 2);
    EXPECT_EQ(loads, 1);

    p->messages().send(platform::msg_group_list_loaded,
                       list_of({info(3, "预算群", 1), info(4, "会计群", 0)}), 0);
    EXPECT_EQ(freed_lists, 2);
    EXPECT_EQ(p->state(), 4);
    EXPECT_TRUE(p->group_tree()->isVisible());
    EXPECT_FALSE(text->isVisible());
    // topLevelItem gives null for an empty tree, so the count is asserted before root is
    // dereferenced.
    auto* root = p->group_tree()->topLevelItem(0);
    ASSERT_EQ(p->group_tree()->topLevelItemCount(), 1);
    EXPECT_EQ(root->text(0), QStringLiteral("我的群组"));
    EXPECT_TRUE(root->isExpanded());
    ASSERT_EQ(root->childCount(), 2);
    EXPECT_EQ(root->child(0)->text(0), QStringLiteral("预算群"));
    // Entries keep the order of the list: index 1 is group 4, whose flag 0 makes the user a plain
    // member.
    EXPECT_EQ(p->book().entries()[1]->role, shell::role_member);
    uitest::save_screenshot(p.get(), "group_list_panel.png");

    // A second list replaces the first, it does not add to it.
    p->messages().send(platform::msg_group_list_loaded, list_of({info(5, "新群", 0)}), 0);
    // The root is fetched again, since a rebuild may have deleted the earlier items. Adding
    // instead of replacing would leave 3 entries in the book, not 1.
    ASSERT_EQ(p->group_tree()->topLevelItemCount(), 1);
    ASSERT_EQ(p->group_tree()->topLevelItem(0)->childCount(), 1);
    EXPECT_EQ(p->book().entries().size(), 1u);

    // State 5 hides the tree again and leaves the state text empty, unlike the connecting and
    // loading states, which name what is going on.
    p->messages().send(platform::msg_group_client_failed);
    EXPECT_EQ(p->state(), 5);
    EXPECT_FALSE(p->group_tree()->isVisible());
    EXPECT_TRUE(text->text().isEmpty());
}

TEST_F(GroupPanel, MenusFollowTheRolesAndTheRootOffersOnlyNewGroup) {
    auto p = make_panel();
    p->messages().send(platform::msg_group_list_loaded, list_of({info(3, "a", 1), info(4, "b", 2)}),
                       0);
    auto* root = p->group_tree()->topLevelItem(0);
    EXPECT_EQ(menu_texts(p->context_menu(root)), QStringList{QStringLiteral("新增群组(&A)")});
    // No item at all is treated like the root row: neither names a group, so neither offers a
    // command that needs one.
    EXPECT_EQ(menu_texts(p->context_menu(nullptr)), QStringList{QStringLiteral("新增群组(&A)")});
    // Group 3 has flag 1, so its row offers editing and dissolving. Group 4 below has flag 2 and
    // offers leaving in their place.
    EXPECT_EQ(menu_texts(p->context_menu(root->child(0))),
              (QStringList{QStringLiteral("发送消息(&S)"), QStringLiteral("新增群组(&A)"),
                           QStringLiteral("修改群资料(&M)"), QStringLiteral("解散群组(&D)")}));
    EXPECT_EQ(menu_texts(p->context_menu(root->child(1))),
              (QStringList{QStringLiteral("发送消息(&S)"), QStringLiteral("新增群组(&A)"),
                           QStringLiteral("退出群组(&Q)")}));

    // Editing stores what the module stored and relabels the row.
    modules.work[shell::module_edit_group_data] = [](intptr_t a, intptr_t) {
        auto* r = reinterpret_cast<shell::GroupEditRequest*>(a);
        EXPECT_EQ(r->group_id, 3);
        std::strcpy(r->name, "renamed");
        r->result = 1;
        return 1;
    };
    // run_command acts on the tree's current item, so the row has to be selected first.
    p->group_tree()->setCurrentItem(root->child(0));
    p->run_command(shell::cmd_group_edit);
    EXPECT_EQ(root->child(0)->text(0), QStringLiteral("renamed"));
    // A member's row never runs the owner's commands.
    p->group_tree()->setCurrentItem(root->child(1));
    p->run_command(shell::cmd_group_edit);
    // Still 1 after two edit commands: the owner's row made the call and the member's row was
    // stopped before reaching the module.
    EXPECT_EQ(modules.count(shell::module_edit_group_data), 1);
}

TEST_F(GroupPanel, LostServerClosesEveryGroupWindowAndChatPushesOpenOneMinimised) {
    auto p = make_panel();
    p->messages().send(platform::msg_group_list_loaded, list_of({info(3, "a", 1), info(4, "b", 2)}),
                       0);
    // In these tests group_push takes the group's id first, then 1 for a chat message or 2 for a
    // group event.
    p->messages().send(platform::msg_group_notification,
                       uitest::group_push(3, 1, shell::encode_text_content(15, 0, "hello", {})));
    ASSERT_TRUE(window_of(*p, 3));
    EXPECT_TRUE(window_of(*p, 3)->isMinimized());
    // The window exists as soon as the send returns, but its text may be laid out later, so the
    // text is waited for.
    ASSERT_TRUE(wait_until([&] {
        return window_of(*p, 3)->conversation().document()->toPlainText().contains("hello");
    }));
    // Child 1 is group 4. A window the user opens by command comes up normally, in contrast to the
    // minimised one a push opened for group 3.
    p->group_tree()->setCurrentItem(p->group_tree()->topLevelItem(0)->child(1));
    p->run_command(shell::cmd_group_send);
    ASSERT_TRUE(window_of(*p, 4));
    EXPECT_TRUE(window_of(*p, 4)->isVisible());
    EXPECT_FALSE(window_of(*p, 4)->isMinimized());
    // A chat push for a group not in the list opens nothing.
    p->messages().send(platform::msg_group_notification, uitest::group_push(9, 1, "x"));
    EXPECT_FALSE(p->chat_window(9));

    p->messages().send(platform::msg_group_server_silent);
    EXPECT_EQ(p->state(), 1);
    EXPECT_FALSE(p->chat_window(3));
    EXPECT_FALSE(p->chat_window(4));
    EXPECT_EQ(p->book().entries().size(), 2u) << "the groups stay, only their windows go";
    // No new list is sent here: the panel returns to state 4 with the entries it kept while the
    // server was silent.
    p->messages().send(platform::msg_group_server_back);
    EXPECT_EQ(p->state(), 4);

    // A panel that goes takes its idle windows with it: nothing is left for later.
    ASSERT_TRUE(p->chat_window(3, true));
    // Compared with a count taken just before the reset, not with zero, because windows closed
    // earlier in the test may still be among the retired ones.
    const size_t retired = ui::retired_windows();
    p.reset();
    EXPECT_EQ(ui::retired_windows(), retired);
}

TEST_F(GroupPanel, AWholeEvent3RelabelsTheRowACutOneDoesNot) {
    auto p = make_panel();
    p->messages().send(platform::msg_group_list_loaded, list_of({info(3, "a", 1)}), 0);
    // Puts a four-byte length, high byte first, before the text. The name 决算科 is 6 bytes in GBK,
    // so it goes out as 00 00 00 06 and then those bytes.
    auto text = [](const std::string& t) {
        std::string b;
        for (int s = 24; s >= 0; s -= 8) b += char((t.size() >> s) & 0xff);
        return b + t;
    };
    const std::string changed = uitest::group_event(3, "n") + text(gbk("决算科"));
    // The notice is 4 bytes of text after 4 of length; cut to 6, it announces 4 but carries 2. The
    // new name before it is complete, yet the row must keep "a": an event is applied whole or not
    // at all.
    p->messages().send(platform::msg_group_notification,
                       uitest::group_push(3, 2, changed + text(gbk("公告")).substr(0, 6)));
    EXPECT_EQ(p->row(3)->text(0), QStringLiteral("a"));
    p->messages().send(platform::msg_group_notification,
                       uitest::group_push(3, 2, changed + text(gbk("公告"))));
    EXPECT_EQ(p->row(3)->text(0), QStringLiteral("决算科"));
}

TEST_F(GroupPanel, RemovedOrDissolvedGroupsLeaveWithTheirNotices) {
    auto p = make_panel();
    p->messages().send(platform::msg_group_list_loaded,
                       list_of({info(3, "a", 1), info(4, "b", 2), info(5, "c", 2)}), 0);
    // Opens group 4's window beforehand, so that finding none after the removal means it was
    // closed.
    p->chat_window(4, true);
    // Removed by the administrator: the notice popup shows it, the row and window go.
    p->messages().send(platform::msg_group_notification,
                       uitest::group_push(4, 2, uitest::group_event(2, "n"), "1001"));
    EXPECT_FALSE(p->row(4));
    EXPECT_FALSE(p->chat_window(4));
    // Dissolved by another: a notice; by me: none.
    p->messages().send(platform::msg_group_notification,
                       uitest::group_push(5, 2, uitest::group_event(4, "n"), "7"));
    p->messages().send(platform::msg_group_notification,
                       uitest::group_push(3, 2, uitest::group_event(4, "n"), "1001"));
    EXPECT_FALSE(p->row(5));
    EXPECT_FALSE(p->row(3));
    std::vector<std::pair<int, std::string>> shown;
    for (auto& r : notices.take()) {
        // The cast gives null for a missing payload or one that is not a string, and such a
        // message is recorded with an empty text, as the slide messages are.
        auto* text = dynamic_cast<platform::PayloadOf<std::string>*>(r.payload.get());
        shown.push_back({r.msg, text ? text->value : ""});
        if (r.msg == platform::msg_notice_text) {
            EXPECT_EQ(r.lparam, 2) << "the group's kind";
        }
    }
    // Checks order as well as content: each notice text is followed by its slide, group 4 before
    // group 5, and nothing comes from group 3, which the user dissolved.
    EXPECT_EQ(shown, (std::vector<std::pair<int, std::string>>{
                         {platform::msg_notice_text, gbk("群组 b 管理员已将您移出!")},
                         {platform::msg_notice_slide, ""},
                         {platform::msg_notice_text, gbk("您的群组 c 已被解散！")},
                         {platform::msg_notice_slide, ""}}));
}

// Two users' panels on the real group server. The group client holds one session at a time,
// so the test switches between the two users' sessions as their clients would each hold one.
class GroupPanelNet : public uitest::WithGroupServer<GroupPanel> {
  protected:
    // The listener posts to the panels and the panels point at the fixture's modules, so they go
    // in that order, before the base is torn down.
    void TearDown() override {
        bg.reset();
        panels.clear();
        WithGroupServer::TearDown();
    }
    // The panel of a user logged in here. The fixture keeps it until after tear-down has
    // stopped the listener, which may still be posting to it when a test body ends.
    ui::GroupListPanel* make_panel(const group::UserRecord& me) {
        panels.push_back(GroupPanel::make_panel({me.user_sid, me.user_dcode, me.user_id}));
        return panels.back().get();
    }
    // The user's client now: its session, and its listener posting to its panel.
    void become(const std::string& session, ui::GroupListPanel& p) {
        listen_as(session, &p.messages());
    }
    // Fetches the list in the current session and hands its ownership to the message. A failed
    // assertion leaves this function but not the calling test.
    void load(ui::GroupListPanel& p) {
        group::RecordList* list = nullptr;
        ASSERT_EQ(group::loadGroupInfo(&list), 0);
        p.messages().send(platform::msg_group_list_loaded,
                          std::make_unique<group::ListPayload>(list), 0);
    }

    std::vector<std::unique_ptr<ui::GroupListPanel>> panels;
};

TEST_F(GroupPanelNet, ANewGroupReachesTheAddedMemberWhoChatsAndLeaves) {
    std::string lisi_session, zhang_session;
    auto lisi = login("lisi", &lisi_session);
    // The later login is the session in force, so group calls before the first become run as
    // zhangsan. Swapping the two logins would make lisi the group's creator.
    auto zhang = login("zhangsan", &zhang_session);
    auto owner = make_panel(zhang);
    auto member = make_panel(lisi);
    load(*owner);
    load(*member);
    EXPECT_EQ(freed_lists, 0) << "the real slot 111 frees here";

    // zhangsan makes a group through the new-group name and slot 95.
    modules.work[shell::module_new_group_name] = [](intptr_t, intptr_t b) {
        auto* r = reinterpret_cast<qz_group_name_record*>(b);
        std::strcpy(r->name, gbk("预算科").c_str());
        r->confirmed = 1;
        return 1;
    };
    owner->run_command(shell::cmd_group_new);
    ASSERT_EQ(owner->book().entries().size(), 1u);
    // The server assigns the id, so it is read from the book and used for all later steps.
    const int32_t id = owner->book().entries()[0]->group_id;
    EXPECT_EQ(owner->book().entries()[0]->role, shell::role_owner);
    ASSERT_TRUE(owner->row(id));
    EXPECT_EQ(owner->row(id)->text(0), QStringLiteral("预算科"));
    ASSERT_EQ(group::addGroupUsers(id, {lisi}), 0);

    // lisi's client hears of it: the group appears as a member's.
    become(lisi_session, *member);
    // Her list was loaded before the group existed and load_groups merely counts, so this row can
    // come from nothing but the server's push.
    ASSERT_TRUE(wait_until([&] { return member->row(id) != nullptr; }));
    EXPECT_EQ(member->row(id)->text(0), QStringLiteral("预算科"));
    EXPECT_EQ(member->book().find(id)->role, shell::role_member);
    EXPECT_EQ(member->state(), 4);

    // Her own message comes back and opens the group's window minimised.
    ASSERT_EQ(group::sendGroupMsg(id, "hi"), 0);
    ASSERT_TRUE(wait_until([&] { return member->chat_window(id) != nullptr; }));
    EXPECT_TRUE(member->chat_window(id)->isMinimized());

    // Leaving asks first; the group goes only when the server's event comes, with no notice.
    member->group_tree()->setCurrentItem(member->row(id));
    // Each answer is queued before its command, because the question is asked and answered inside
    // run_command.
    prompts.answer_next(platform::Answer::cancel);
    member->run_command(shell::cmd_group_leave);
    prompts.answer_next(platform::Answer::ok);
    member->run_command(shell::cmd_group_leave);
    EXPECT_EQ(prompts.boxes().back().text, gbk("确定要退出群吗？"));
    EXPECT_EQ(prompts.boxes().back().default_answer, platform::Answer::cancel);
    ASSERT_TRUE(wait_until([&] { return member->row(id) == nullptr; }));
    EXPECT_FALSE(member->chat_window(id));

    // zhangsan dissolves his group: it goes from his panel without a notice.
    become(zhang_session, *owner);
    owner->group_tree()->setCurrentItem(owner->row(id));
    prompts.answer_next(platform::Answer::ok);
    owner->run_command(shell::cmd_group_dissolve);
    EXPECT_EQ(prompts.boxes().back().text,
              gbk("确定要解散群吗，您将失去所有的群聊天记录和共享信息？"));
    ASSERT_TRUE(wait_until([&] { return owner->row(id) == nullptr; }));
    // Both panels report to the same target, so one check covers lisi's leaving and zhangsan's
    // dissolving.
    EXPECT_TRUE(notices.take().empty());
}

namespace {
// Copies the records out before freeing the list, so the result stays valid. It uses EXPECT
// because ASSERT cannot be used in a function that returns a value; a null list gives an empty
// result.
std::vector<group::GroupMember> members_of(int32_t id) {
    group::RecordList* list = nullptr;
    EXPECT_EQ(group::loadGroupUser(id, &list), 0);
    std::vector<group::GroupMember> out;
    if (!list) return out;
    for (std::size_t i = 0; i < list->size(); ++i)
        out.push_back(*group::record_at<group::GroupMember>(*list, i));
    wsclient::free_record_list(&list);
    return out;
}
// The index fixes both id and code: stranger(3) is user 5003, "u3". Equal indexes therefore mean
// the same user, which the duplicate picks below rely on.
group::UserRecord stranger(int i) {
    return {2, "310000", "sh", 5000 + i, "u" + std::to_string(i), "u"};
}
}  // namespace

TEST_F(GroupPanelNet, TheMemberLimitIsCountedBeforeAskingAndAdministratorsStay) {
    std::string session;
    ASSERT_EQ(login("zhangsan", &session).user_id, 1001);
    int32_t id = -1;
    std::string ctime;
    ASSERT_EQ(group::createGroup(gbk("满员群"), &id, &ctime), 0);
    // Members are users their own server knows.
    qztest::add_accounts(*net.work2, "310000", 5000, 310);
    std::vector<group::UserRecord> many;
    // 194 strangers and the creator, who is a member from the start, make 195.
    for (int i = 0; i < 194; ++i) many.push_back(stranger(i));
    ASSERT_EQ(group::addGroupUsers(id, many), 0);
    ASSERT_EQ(members_of(id).size(), 195u);

    std::vector<group::UserRecord> picks;
    // Holds picks by reference, so the test changes what the picker returns by editing the vector
    // between calls, without installing the handler again.
    modules.work[shell::module_user_picker] = [&](intptr_t, intptr_t b) {
        auto* r = reinterpret_cast<qz_user_picker_record*>(b);
        r->count = static_cast<int32_t>(picks.size());
        for (std::size_t i = 0; i < picks.size(); ++i) {
            qz_picked_user& u = r->users[i];
            u.server_id = picks[i].user_sid;
            u.user_id = picks[i].user_id;
            std::strcpy(u.division, picks[i].user_dcode.c_str());
            std::strcpy(u.division_name, picks[i].user_dname.c_str());
            std::strcpy(u.user_code, picks[i].user_code.c_str());
            std::strcpy(u.user_name, picks[i].user_name.c_str());
        }
        r->result = 1;
        return 1;
    };
    // 195 + 6 is refused before the server is asked.
    for (int i = 0; i < 6; ++i) picks.push_back(stranger(300 + i));
    EXPECT_FALSE(shell::add_group_members(modules, id, members_of(id)));
    EXPECT_EQ(prompts.boxes().back().text, gbk("当前群组人数上限为200人！"));
    EXPECT_EQ(members_of(id).size(), 195u);
    // 195 + 5 is sent; picks already in the group do not count.
    picks.pop_back();
    picks.push_back(stranger(0));
    picks.push_back(stranger(1));
    // Taken before the call, to show that a successful addition puts up no message box.
    std::size_t boxes = prompts.boxes().size();
    EXPECT_TRUE(shell::add_group_members(modules, id, members_of(id)));
    EXPECT_EQ(prompts.boxes().size(), boxes);
    EXPECT_EQ(members_of(id).size(), 200u);

    // The administrator and a member selected: only the member goes.
    auto shown = members_of(id);
    // The steps below rely on the administrator coming first in the server's list, so that is
    // asserted before index 0 is used.
    ASSERT_EQ(shown[0].flag, 1);
    prompts.answer_next(platform::Answer::ok);
    // Two are selected but one goes: 200 becomes 199, and zhangsan is still first.
    EXPECT_TRUE(shell::remove_group_members(id, {shown[0], shown[1]}));
    EXPECT_EQ(prompts.boxes().back().text, gbk("确定要移除此群组成员吗？"));
    auto after = members_of(id);
    EXPECT_EQ(after.size(), 199u);
    EXPECT_EQ(after[0].user.user_code, "zhangsan");
    // With the administrator alone selected, nothing is left to remove.
    EXPECT_EQ(shell::members_to_remove({shown[0]}).size(), 0u);

    // A refused addition says so.
    wsclient::install_service<98>(+[](int32_t, const qz_record_list*) { return int32_t{-1}; });
    picks = {stranger(400)};
    EXPECT_FALSE(shell::add_group_members(modules, id, members_of(id)));
    EXPECT_EQ(prompts.boxes().back().text,
              gbk("添加用户失败，请去除已添加用户后再重试，如问题未解决，请联系管理员！"));
    // Puts the group module's own services back, so the failing stub does not stay in the slot.
    group::install_services();
}

namespace {
// The colour the view shows text in (its last character); invalid when it is not there.
QColor colour_shown(ui::GroupChatWindow& w, const QString& text) {
    // find selects the first match and leaves the cursor at its end, and charFormat reads the
    // character before the cursor. A null cursor means the text is absent.
    QTextCursor c = w.conversation().document()->find(text);
    return c.isNull() ? QColor() : c.charFormat().foreground().color();
}
}  // namespace

TEST_F(GroupPanelNet, AMessageTypedInOneMembersWindowReachesTheOthersThroughTheServer) {
    std::string lisi_session, zhang_session;
    auto lisi = login("lisi", &lisi_session);
    // zhangsan logs in last, so the group made below is his.
    auto zhang = login("zhangsan", &zhang_session);
    int32_t id = -1;
    std::string ctime;
    ASSERT_EQ(group::createGroup(gbk("预算科"), &id, &ctime), 0);
    ASSERT_EQ(group::addGroupUsers(id, {lisi}), 0);
    auto owner = make_panel(zhang);
    auto member = make_panel(lisi);
    become(zhang_session, *owner);
    load(*owner);
    ASSERT_TRUE(owner->row(id));

    // zhangsan opens the group and sends: nothing shows until the server returns it.
    owner->group_tree()->setCurrentItem(owner->row(id));
    owner->run_command(shell::cmd_group_send);
    auto* mine = window_of(*owner, id);
    ASSERT_TRUE(mine && mine->isVisible());
    EXPECT_EQ(mine->windowTitle(), QStringLiteral("预算科"));
    auto* input = control<QTextEdit>(mine, ui::ChatPane::input);
    input->insertPlainText(QStringLiteral("明天对账"));
    control<QPushButton>(mine, ui::ChatPane::send_button)->click();
    EXPECT_EQ(input->toPlainText(), "") << "a send that succeeded empties the input";
    // The input is already empty but the view is too: the window does not echo what was typed, and
    // the text appears once the push arrives.
    EXPECT_EQ(mine->conversation().document()->toPlainText(), "");
    ASSERT_TRUE(wait_until([&] {
        return mine->conversation().document()->toPlainText().contains(QStringLiteral("明天对账"));
    }));
    const QString zhang_name = QString::fromStdString(net.work1->account("zhangsan").user_name);
    EXPECT_EQ(colour_shown(*mine, zhang_name), QColor(0x22, 0x8B, 0x22)) << "own header";

    // lisi's client: the push opens her window minimised, headed in the others' colour.
    become(lisi_session, *member);
    // Her list has to be in before the chat push is handled, because a push for a group that is
    // not listed opens no window.
    load(*member);
    // The window is tested for null first, since it does not exist until the push has been
    // handled.
    ASSERT_TRUE(wait_until([&] {
        auto* w = window_of(*member, id);
        return w &&
               w->conversation().document()->toPlainText().contains(QStringLiteral("明天对账"));
    }));
    auto* hers = window_of(*member, id);
    EXPECT_TRUE(hers->isMinimized());
    // The same name that was 228B22 in zhangsan's own window is 8A2BE2 here: the colour depends on
    // whose window shows the message, not on the sender alone.
    EXPECT_EQ(colour_shown(*hers, zhang_name), QColor(0x8A, 0x2B, 0xE2));
    // ctime is when the group was made, and the message was sent later, so just its first ten
    // characters are compared.
    EXPECT_TRUE(hers->conversation().document()->toPlainText().contains(
        zhang_name + " " + QString::fromStdString(platform::utf8_lossy(ctime)).left(10)))
        << "headed by the sender's name and the server's time";

    // Her answer comes back to her in her own colour.
    hers->open_chat();
    auto* her_input = control<QTextEdit>(hers, ui::ChatPane::input);
    her_input->insertPlainText(QStringLiteral("收到"));
    // Ctrl+Return takes the same path as the send button: the input empties and the text comes
    // back through the server.
    QTest::keyClick(her_input, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(her_input->toPlainText(), "");
    ASSERT_TRUE(wait_until([&] {
        return hers->conversation().document()->toPlainText().contains(QStringLiteral("收到"));
    }));
    const QString li_name = QString::fromStdString(net.work1->account("lisi").user_name);
    EXPECT_EQ(colour_shown(*hers, li_name), QColor(0x22, 0x8B, 0x22));
    hers->resize(760, 520);
    uitest::save_screenshot(hers, "group_chat_window.png");
}
