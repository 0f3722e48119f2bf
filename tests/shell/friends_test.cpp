// The friend list and its flows against a real work server: what each statement stores, what
// the lists hold afterwards, the texts the person is shown, and that a statement the server
// refuses changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fake_modules.h"
#include "peers.h"
#include "sdk/qzmodule.h"
#include "shell/main/friend_flows.h"
#include "shell/main/friends.h"
#include "shell/services.h"
#include "shell_env.h"
#include "suite_peer.h"
#include "wsclient/connection.h"
#include "wsclient/service_table.h"

using namespace shelltest;
using platform::gbk;
using shell::Friend;
using shell::FriendBook;
using shell::FriendGroup;

namespace {

// Tests run the friend list against a work server and check three sides of each step: the
// FriendBook in memory, the rows in the server's database, and the message boxes recorded by
// prompts. Module windows are replaced by functions placed in modules.work.
class Friends : public qztest::SuitePeer<Friends, ShellEnv> {
  protected:
    void SetUp() override {
        ShellEnv::SetUp();
        // Each test starts from an empty friend list.
        run_sql(peer->data() / "work.db", "delete from t_friend");
        run_sql(peer->data() / "work.db", "delete from t_friend_group");
        run_sql(peer->data() / "work.db", "drop trigger if exists refuse");
        const auto& a = peer->account("zhangsan");
        auto& session = wsclient::new_session_connection(peer->host(), peer->port());
        // The session must be open and the division set before the own identity is taken from them
        // below; every FriendBook in these tests is built on that identity.
        session.open_session(gbk(a.division), gbk(a.user_code), stored_form(a.password));
        config().set("division", gbk(a.division));
        me = shell::OwnIdentity::from_session();
    }
    // The server refuses every statement of this kind on this table from now on.
    void refuse(const char* what, const char* table) {
        // The trigger has one fixed name, so a test must drop it before refusing something else.
        // It fires for each row, so a statement that matches no row is not refused. The abort
        // undoes the whole statement.
        run_sql(peer->data() / "work.db", std::string("create trigger refuse before ") + what +
                                              " on " + table +
                                              " begin select raise(abort, 'refused'); end");
    }
    // Reads the server's database directly instead of through a FriendBook, so a test sees what
    // was really stored. Values come back as text, numbers included.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        return qztest::work_db_rows(peer->data(), sql);
    }
    std::vector<std::string> group_names(const FriendBook& b) {
        std::vector<std::string> out;
        for (const auto& g : b.groups()) out.push_back(g->friend_group_name);
        return out;
    }
    // Texts of all boxes since the test began, oldest first. The list is not cleared between
    // steps, so later steps look at back() or compare the whole sequence.
    std::vector<std::string> box_texts() {
        std::vector<std::string> out;
        for (const auto& b : prompts.boxes()) out.push_back(b.text);
        return out;
    }
    // Builds what the picker would return for an account. The user id is the server id times 1000
    // plus the user's number: lisi on server 1 is 1002, the id the tests write out when they
    // insert the same person by hand.
    shell::PickedUser picked(const std::string& code) {
        const auto& a = peer->account(code);
        return {a.server_id, static_cast<int32_t>(a.server_id * 1000 + user_number(code)),
                a.division,  "",
                code,        gbk(a.user_name)};
    }
    // The order of this list is the numbering, starting at 1; an unknown code gives 0. Reordering
    // it would break the match between picked users and the ids written in the tests, and zhangsan
    // would no longer be recognised as the logged-in user.
    static int user_number(const std::string& code) {
        const char* codes[] = {"zhangsan", "lisi", "wangwu", "zhaoliu", "admin", "sunqi"};
        for (int i = 0; i < 6; ++i)
            if (code == codes[i]) return i + 1;
        return 0;
    }

    shell::OwnIdentity me;
    qztest::FakeModules modules;
};

// Which binds a statement got, by position: "t:" and the text, or "i:" and the number. They go
// on to the service the table held before.
std::vector<std::string> binds;
qz_bind_text_fn real_bind_text = nullptr;
qz_bind_int_fn real_bind_int = nullptr;
int32_t recorded_text(int32_t st, int32_t at, const char* v, int32_t n) {
    binds.push_back(std::to_string(at) + " t:" + std::string(v, static_cast<size_t>(n)));
    return real_bind_text(st, at, v, n);
}
int32_t recorded_int(int32_t st, int32_t at, int32_t v) {
    binds.push_back(std::to_string(at) + " i:" + std::to_string(v));
    return real_bind_int(st, at, v);
}
// Records the binds for as long as it lives.
struct RecordedBinds {
    RecordedBinds() {
        binds.clear();
        real_bind_text = shell::service<qz_bind_text_fn>(QZ_SLOT_BIND_TEXT);
        real_bind_int = shell::service<qz_bind_int_fn>(QZ_SLOT_BIND_INT);
        wsclient::install_service<QZ_SLOT_BIND_TEXT>(recorded_text);
        wsclient::install_service<QZ_SLOT_BIND_INT>(recorded_int);
    }
    ~RecordedBinds() {
        wsclient::install_service<QZ_SLOT_BIND_TEXT>(real_bind_text);
        wsclient::install_service<QZ_SLOT_BIND_INT>(real_bind_int);
    }
};

TEST_F(Friends, NoStoredGroupsGivesExactlyTheTwoDefaultGroups) {
    FriendBook book(me);
    book.load_groups();
    book.load_friends();
    EXPECT_EQ(group_names(book), (std::vector<std::string>{gbk("我的好友"), gbk("陌生人")}));
    // The two default groups have fixed ids, 0 for friends and -1 for strangers, and stand first
    // and last in the list.
    EXPECT_EQ(book.groups().front()->id, 0);
    EXPECT_EQ(book.groups().back()->id, -1);
    EXPECT_TRUE(book.friends().empty());
}

TEST_F(Friends, GroupsAreStoredRenamedAndDeletedAndNewOnesGoBeforeTheStrangers) {
    FriendBook book(me);
    book.load_groups();
    FriendGroup* a = shell::add_group(book, gbk("同事"));
    FriendGroup* b = shell::add_group(book, gbk("领导"));
    ASSERT_TRUE(a && b);
    EXPECT_LT(a->id, b->id);
    // Stored groups get positive ids, so they cannot collide with the default groups' 0 and -1.
    EXPECT_GT(a->id, 0);
    EXPECT_EQ(group_names(book),
              (std::vector<std::string>{gbk("我的好友"), gbk("同事"), gbk("领导"), gbk("陌生人")}));
    // A taken name is refused before anything is stored.
    EXPECT_FALSE(shell::add_group(book, gbk("同事")));
    EXPECT_EQ(box_texts(), std::vector<std::string>{gbk("分组名称重复！")});

    auto stored =
        rows("select id, user_id, div_id, friend_group_name from t_friend_group order by id");
    // Two rows after three attempts: the repeated name stored nothing, and the default groups
    // exist only in memory.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0],
              (std::vector<std::string>{std::to_string(a->id), std::to_string(me.user_id),
                                        *me.division, gbk("同事")}));

    ASSERT_TRUE(book.rename_group(*a, gbk("老同事")));
    ASSERT_TRUE(shell::delete_group(book, *b));
    // A second book loads from the server, so the names it shows prove that the rename and the
    // deletion were stored and not just applied to the first book.
    FriendBook again(me);
    again.load_groups();
    EXPECT_EQ(group_names(again),
              (std::vector<std::string>{gbk("我的好友"), gbk("老同事"), gbk("陌生人")}));
}

TEST_F(Friends, FriendsAreStoredWithEveryColumnAndLoadInNameOrder) {
    FriendBook book(me);
    book.load_groups();
    FriendGroup* g = book.create_group(gbk("同事"));
    ASSERT_TRUE(g);
    // 王五 goes in first although he sorts last, so the order after loading can only come from
    // sorting and not from insertion.
    ASSERT_TRUE(book.insert_friend(g->id, 1, "110000", 1003, gbk("王五"), gbk("老王")));
    ASSERT_TRUE(book.insert_friend(0, 2, "310000", 2002, gbk("李四"), ""));
    EXPECT_EQ(rows("select user_id, div_id, friend_group_id, friend_server_id, friend_div_id, "
                   "friend_user_id, friend_user_name, friend_remark from t_friend where "
                   "friend_user_id = 1003"),
              (std::vector<std::vector<std::string>>{{std::to_string(me.user_id), *me.division,
                                                      std::to_string(g->id), "1", "110000", "1003",
                                                      gbk("王五"), gbk("老王")}}));

    FriendBook loaded(me);
    loaded.load_groups();
    loaded.load_friends();
    ASSERT_EQ(loaded.friends().size(), 2u);
    // By user name, bytewise in GBK: 李 (C0EE) before 王 (CDF5).
    EXPECT_EQ(loaded.friends()[0]->friend_user_name, gbk("李四"));
    const Friend& w = *loaded.friends()[1];
    // A friend is identified by server, division and user id together.
    EXPECT_TRUE(w.is(1, "110000", 1003));
    EXPECT_EQ(w.friend_group_id, g->id);
    // The remark takes the place of the user name wherever one is set.
    EXPECT_EQ(w.shown_name(), gbk("老王"));
    EXPECT_EQ(w.online_state, 0);
}

TEST_F(Friends, PickingOneselfWithTwoOthersAddsTheTwoAndSaysSoOnce) {
    FriendBook book(me);
    book.load_groups();
    // Oneself stands in the middle of the picks, so the test also shows that the refusal skips
    // that one person and the loop goes on to the next.
    bool changed =
        shell::add_picked(book, shell::AddFrom::main_window,
                          {picked("lisi"), picked("zhangsan"), picked("wangwu")}, {0, ""});
    EXPECT_TRUE(changed);
    EXPECT_EQ(box_texts(), std::vector<std::string>{gbk("不能添加自己为好友！")});
    ASSERT_EQ(book.friends().size(), 2u);
    EXPECT_EQ(rows("select count(*) from t_friend"),
              (std::vector<std::vector<std::string>>{{"2"}}));
    // The progress window: opened for three, advanced three times, closed.
    auto calls = prompts.progress_calls();
    // In the recorded calls 0 opens the window, 1 advances it and 2 closes it. The skipped person
    // advances it too, which is why there are three steps for two added friends.
    std::vector<int> kinds;
    for (auto& c : calls)
        if (c.which == platform::ProgressWindow::standard) kinds.push_back(c.kind);
    EXPECT_EQ(kinds, (std::vector<int>{0, 1, 1, 1, 2}));
    EXPECT_EQ(calls.front().amount, 3);
    EXPECT_EQ(calls.front().text, gbk("正在添加好友..."));
}

TEST_F(Friends, AStrangerBecomesAFriendFromTheMainWindowButIsReportedFromTheManager) {
    FriendBook book(me);
    book.load_groups();
    FriendGroup* g = book.create_group(gbk("同事"));
    // A stranger is a stored row like a friend, but in the group with id -1. Adding that person
    // later therefore has a row to change.
    Friend* s = book.add_stranger(1, "110000", 1002, gbk("李四"));
    ASSERT_TRUE(s->stored);

    // From the group manager a stranger counts as already present: the box appears, nothing
    // changes and the result is false.
    EXPECT_FALSE(
        shell::add_picked(book, shell::AddFrom::group_manager, {picked("lisi")}, {g->id, ""}));
    EXPECT_EQ(box_texts(), std::vector<std::string>{gbk("李四 已经是您的好友！")});
    EXPECT_TRUE(s->is_stranger());

    EXPECT_TRUE(shell::add_picked(book, shell::AddFrom::main_window, {picked("lisi")},
                                  {g->id, gbk("小李")}));
    // The same Friend object moves to the new group and takes the remark. Still one friend and one
    // row, so the stranger's row was updated and no second one inserted.
    EXPECT_EQ(s->friend_group_id, g->id);
    EXPECT_EQ(book.friends().size(), 1u);
    EXPECT_EQ(rows("select friend_group_id, friend_remark from t_friend"),
              (std::vector<std::vector<std::string>>{{std::to_string(g->id), gbk("小李")}}));

    // Now a friend with a remark: reported with it, from either place.
    shell::add_picked(book, shell::AddFrom::main_window, {picked("lisi")}, {0, ""});
    EXPECT_EQ(box_texts().back(), gbk("李四 已经是您的好友,此人备注为 “小李”！"));
}

TEST_F(Friends, RenamingAGroupToItsOwnNameAsksAgain) {
    FriendBook book(me);
    book.load_groups();
    FriendGroup* g = book.create_group(gbk("同事"));
    std::vector<std::string> offered;
    // The first two answers are both taken names, the group's own and a default group's, so each
    // brings a box and another question. The third is free and ends the loop.
    std::vector<std::string> answers = {gbk("同事"), gbk("我的好友"), gbk("朋友")};
    // A module gets its input and output records as two integers that hold their addresses. Mode 1
    // asks for a group name; the remark editor uses mode 0.
    modules.work[shell::module_text_editor] = [&](intptr_t a, intptr_t b) {
        auto* in = reinterpret_cast<qz_text_editor_input*>(a);
        auto* out = reinterpret_cast<qz_text_editor_output*>(b);
        EXPECT_EQ(in->mode, 1);
        offered.push_back(in->text);
        // The answer is chosen by how often the editor has been opened. There are exactly three
        // answers, so a fourth opening would read past the end of the list.
        std::strcpy(out->text, answers[offered.size() - 1].c_str());
        out->confirmed = 1;
        return 0;
    };
    EXPECT_TRUE(shell::rename_group(book, *g, modules));
    EXPECT_EQ(offered.size(), 3u);
    EXPECT_EQ(box_texts(), (std::vector<std::string>{gbk("组名重复，请重新录入！"),
                                                     gbk("组名重复，请重新录入！")}));
    EXPECT_EQ(g->friend_group_name, gbk("朋友"));

    // The default groups keep their names without asking.
    EXPECT_FALSE(shell::rename_group(book, *book.groups().front(), modules));
    EXPECT_EQ(box_texts().back(), gbk("无法修改默认分组！"));
    // Still three: the default group was refused before the editor opened.
    EXPECT_EQ(offered.size(), 3u);
}

TEST_F(Friends, ARemarkEqualToTheUserNameIsStoredEmpty) {
    FriendBook book(me);
    book.load_groups();
    Friend* f = book.insert_friend(0, 1, "110000", 1002, gbk("李四"), gbk("小李"));
    std::string answer = gbk("李四");
    std::vector<std::string> offered;
    modules.work[shell::module_text_editor] = [&](intptr_t a, intptr_t b) {
        auto* in = reinterpret_cast<qz_text_editor_input*>(a);
        EXPECT_EQ(in->mode, 0);
        offered.push_back(in->text);
        auto* out = reinterpret_cast<qz_text_editor_output*>(b);
        std::strcpy(out->text, answer.c_str());
        out->confirmed = 1;
        return 0;
    };
    // The own user id is bound as text in this statement; the row must still match.
    {
        RecordedBinds recorded;
        EXPECT_TRUE(shell::edit_remark(book, *f, modules));
        EXPECT_NE(std::find(binds.begin(), binds.end(), "5 t:" + std::to_string(me.user_id)),
                  binds.end())
            << ::testing::PrintToString(binds);
    }
    EXPECT_EQ(f->friend_remark, "");
    EXPECT_EQ(f->shown_name(), gbk("李四"));
    EXPECT_EQ(rows("select friend_remark from t_friend"),
              (std::vector<std::vector<std::string>>{{""}}));
    // Again: the editor gets the shown name; handing it back runs nothing.
    EXPECT_FALSE(shell::edit_remark(book, *f, modules));
    EXPECT_EQ(offered, (std::vector<std::string>{gbk("小李"), gbk("李四")}));

    // A stranger gets no remark.
    Friend* s = book.add_stranger(1, "110000", 1003, gbk("王五"));
    EXPECT_FALSE(shell::edit_remark(book, *s, modules));
    EXPECT_EQ(box_texts().back(), gbk("无法修改陌生人备注！"));
}

TEST_F(Friends, GroupsWithFriendsAndTheDefaultGroupsAreNotDeleted) {
    FriendBook book(me);
    book.load_groups();
    FriendGroup* g = book.create_group(gbk("同事"));
    Friend* f = book.insert_friend(g->id, 1, "110000", 1002, gbk("李四"), "");
    // The group still holds a friend. The default groups below are refused with a different text,
    // whether or not they hold anyone.
    EXPECT_FALSE(shell::delete_group(book, *g));
    EXPECT_FALSE(shell::delete_group(book, *book.groups().front()));
    EXPECT_FALSE(shell::delete_group(book, *book.groups().back()));
    EXPECT_EQ(box_texts(),
              (std::vector<std::string>{gbk("无法删除有用户的分组"), gbk("无法删除默认分组！"),
                                        gbk("无法删除默认分组！")}));
    EXPECT_EQ(book.groups().size(), 3u);
    EXPECT_EQ(shell::group_menu_state(book, g).remove, false);
    EXPECT_EQ(shell::group_menu_state(book, g).rename, true);

    // Moving the only friend out empties the group. The menu state is worked out from the book at
    // each call, so removal is offered at once.
    ASSERT_TRUE(book.move_friend(*f, 0));
    EXPECT_EQ(shell::group_menu_state(book, g).remove, true);
    EXPECT_TRUE(shell::delete_group(book, *g));
    EXPECT_TRUE(rows("select * from t_friend_group").empty());
}

TEST_F(Friends, ARefusedStatementLeavesTheListsAsTheyWere) {
    FriendBook book(me);
    book.load_groups();
    FriendGroup* g = book.create_group(gbk("同事"));
    Friend* f = book.insert_friend(g->id, 1, "110000", 1002, gbk("李四"), gbk("小李"));
    ASSERT_TRUE(g && f);
    // Each kind of statement is refused in turn and its call must report failure. The group and
    // friend made above have to exist first, since the update and delete triggers need a row to
    // fire on.
    refuse("insert", "t_friend_group");
    EXPECT_FALSE(book.create_group(gbk("领导")));
    run_sql(peer->data() / "work.db", "drop trigger refuse");
    refuse("update", "t_friend_group");
    EXPECT_FALSE(book.rename_group(*g, gbk("老同事")));
    run_sql(peer->data() / "work.db", "drop trigger refuse");
    refuse("insert", "t_friend");
    EXPECT_FALSE(book.insert_friend(0, 1, "110000", 1003, gbk("王五"), ""));
    run_sql(peer->data() / "work.db", "drop trigger refuse");
    refuse("update", "t_friend");
    // Moving and setting a remark are both updates of t_friend, so one trigger covers the two
    // calls.
    EXPECT_FALSE(book.move_friend(*f, 0));
    EXPECT_FALSE(book.set_remark(*f, gbk("老李")));
    run_sql(peer->data() / "work.db", "drop trigger refuse");
    refuse("delete", "t_friend");
    EXPECT_FALSE(book.delete_friend(*f));
    run_sql(peer->data() / "work.db", "drop trigger refuse");
    refuse("delete", "t_friend_group");
    // The book is called directly here: the group still has its friend, so shell::delete_group
    // would stop with its own message before any statement reached the server.
    EXPECT_FALSE(book.delete_group(*g));

    EXPECT_EQ(group_names(book),
              (std::vector<std::string>{gbk("我的好友"), gbk("同事"), gbk("陌生人")}));
    ASSERT_EQ(book.friends().size(), 1u);
    // Reading f is still valid because its deletion was refused and the book kept it.
    EXPECT_EQ(f->friend_group_id, g->id);
    EXPECT_EQ(f->friend_remark, gbk("小李"));
    // Each refusal was shown to the person by the service.
    EXPECT_EQ(prompts.boxes().size(), 7u);
}

TEST_F(Friends, AStrangerWhoseInsertFailedStaysForTheSessionAndIsInsertedWhenAdded) {
    FriendBook book(me);
    book.load_groups();
    refuse("insert", "t_friend");
    // Unlike insert_friend, which gives null when the server refuses, add_stranger keeps the
    // person in the list and marks the entry as not stored.
    Friend* s = book.add_stranger(1, "110000", 1002, gbk("李四"));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->stored);
    EXPECT_EQ(book.friends().size(), 1u);
    run_sql(peer->data() / "work.db", "drop trigger refuse");
    // There is no row to update for this stranger, so adding has to insert one. The group becomes
    // 0 and stored turns true on the same object.
    EXPECT_TRUE(shell::add_picked(book, shell::AddFrom::main_window, {picked("lisi")}, {0, ""}));
    EXPECT_TRUE(s->stored);
    EXPECT_EQ(rows("select friend_group_id from t_friend"),
              (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_F(Friends, TheManagerMovesAndDeletesTickedFriendsFromTheLastToTheFirst) {
    FriendBook book(me);
    book.load_groups();
    FriendGroup* g = book.create_group(gbk("同事"));
    Friend* a = book.insert_friend(0, 1, "110000", 1002, gbk("李四"), "");
    Friend* b = book.insert_friend(0, 1, "110000", 1003, gbk("王五"), "");
    // An empty selection is answered with a box and moves nothing.
    EXPECT_FALSE(shell::move_friends(book, {}, g->id));
    EXPECT_EQ(box_texts(), std::vector<std::string>{gbk("请勾选需要移动的好友！")});
    EXPECT_TRUE(shell::move_friends(book, {a, b}, g->id));
    EXPECT_EQ(a->friend_group_id, g->id);
    EXPECT_EQ(
        rows("select count(*) from t_friend where friend_group_id = " + std::to_string(g->id)),
        (std::vector<std::vector<std::string>>{{"2"}}));
    // Deleting asks first; Cancel (the default) deletes nothing.
    EXPECT_FALSE(shell::delete_friends(book, {a, b}));
    EXPECT_EQ(book.friends().size(), 2u);
    // The answer is queued before the call that asks, and it confirms the deletion that follows.
    prompts.answer_next(platform::Answer::ok);
    std::vector<std::string> removed;
    // The callback copies the name while the Friend can still be read. The order of the copies
    // shows that deletion runs from the end of the selection: b before a.
    book.on_friend_removed = [&](Friend& f) { removed.push_back(f.friend_user_name); };
    EXPECT_TRUE(shell::delete_friends(book, {a, b}));
    EXPECT_EQ(removed, (std::vector<std::string>{gbk("王五"), gbk("李四")}));
    EXPECT_TRUE(book.friends().empty());
    EXPECT_TRUE(rows("select * from t_friend").empty());
}

TEST_F(Friends, TheProfileViewerGetsThePersonAndItsAnswerIsTheNewRemark) {
    FriendBook book(me);
    book.load_groups();
    Friend* f = book.insert_friend(0, 1, "110000", 1002, gbk("李四"), gbk("小李"));
    Friend* s = book.add_stranger(2, "310000", 2003, gbk("王五"));
    qz_profile_input seen{};
    // Captured by reference, so the same fake can answer both ways. It fills in the text each
    // time, and only result decides whether that text becomes the remark.
    int32_t result = 0;
    modules.work[shell::module_profile_viewer] = [&](intptr_t a, intptr_t b) {
        // Copies the whole input record so that it can be checked after the call returns.
        seen = *reinterpret_cast<qz_profile_input*>(a);
        auto* out = reinterpret_cast<qz_profile_output*>(b);
        std::strcpy(out->text, gbk("李科长").c_str());
        out->result = result;
        return 0;
    };
    EXPECT_FALSE(shell::view_profile(book, *s, modules));
    EXPECT_EQ(std::string(seen.server_id), "2");
    EXPECT_EQ(std::string(seen.division), "310000");
    EXPECT_EQ(std::string(seen.user_id), "2003");
    EXPECT_EQ(seen.is_friend, 0);
    result = 1;
    EXPECT_TRUE(shell::view_profile(book, *f, modules));
    EXPECT_EQ(std::string(seen.remark), gbk("小李"));
    EXPECT_EQ(seen.is_friend, 1);
    EXPECT_EQ(f->friend_remark, gbk("李科长"));
    EXPECT_EQ(rows("select friend_remark from t_friend where friend_user_id = 1002"),
              (std::vector<std::vector<std::string>>{{gbk("李科长")}}));
}

TEST_F(Friends, TheMoveMenuOffersOtherGroupsWithCommandsFromTheFirstNumber) {
    FriendBook book(me);
    book.load_groups();
    FriendGroup* g = book.create_group(gbk("同事"));
    shell::MoveMenu menu;
    // The friend's present group, 0, is left out and so are the strangers, which leaves one entry.
    // Commands count up from 0x10000000, and a number past the last entry gives nullopt.
    menu.build(book, 0);
    ASSERT_EQ(menu.entries().size(), 1u);
    EXPECT_EQ(menu.entries()[0].command, 0x10000000);
    EXPECT_EQ(menu.group_for(0x10000000), g->id);
    EXPECT_EQ(menu.group_for(0x10000001), std::nullopt);
    menu.build(book, g->id, true);  // "全部好友" shown: every group but the strangers
    ASSERT_EQ(menu.entries().size(), 2u);
    // Rebuilding renumbers the entries: the same group had 0x10000000 before and now follows the
    // default group. A command is only meaningful for the latest build.
    EXPECT_EQ(menu.group_for(0x10000001), g->id);
}

TEST_F(Friends, ThePickerRecordIsReadNoFurtherThanItsCount) {
    modules.work[shell::module_user_picker] = [](intptr_t, intptr_t b) {
        auto* r = reinterpret_cast<qz_user_picker_record*>(b);
        EXPECT_EQ(r->capacity, 256);
        EXPECT_EQ(r->flag, 1);
        r->count = 100000;  // more than it holds
        r->users[0].server_id = 2;
        std::memset(r->users[0].user_name, 'x', sizeof r->users[0].user_name);  // no NUL
        r->result = 1;
        return 0;
    };
    auto users = shell::pick_users(modules);
    ASSERT_TRUE(users);
    // The count is held to the capacity of 256 although the module claimed 100000.
    EXPECT_EQ(users->size(), 256u);
    EXPECT_EQ((*users)[0].server_id, 2);
    // A name that fills its field without a terminator ends at the field's 128 bytes and does not
    // run on into the next one.
    EXPECT_EQ((*users)[0].user_name.size(), 128u);
}

// These records are passed to modules as raw addresses, so sizes and offsets are part of the
// interface and must not shift when a field is added or reordered.
static_assert(sizeof(qz_picked_user) == 652);
// 256 users of 652 bytes take 166912 bytes, leaving 16 for the other fields.
static_assert(sizeof(qz_user_picker_record) == 166928);
static_assert(offsetof(qz_user_picker_record, result) == 166920);
static_assert(offsetof(qz_picked_user, division) == 140);
static_assert(sizeof(qz_text_editor_input) == 56 && offsetof(qz_text_editor_input, mode) == 52);
static_assert(sizeof(qz_text_editor_output) == 56 &&
              offsetof(qz_text_editor_output, confirmed) == 52);
static_assert(sizeof(qz_profile_input) == 204);
static_assert(sizeof(qz_file_manager_request) == 3580 &&
              offsetof(qz_file_manager_request, server_id) == 2548 &&
              offsetof(qz_file_manager_request, mode) == 3576);

}  // namespace
