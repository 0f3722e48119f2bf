// The group list's rules: the pushes read, the events decoded (also cut short), what each push
// does to the list, the menus by role and creating a group.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_modules.h"
#include "group/records.h"
#include "sdk/qzmodule.h"
#include "shell/groups/group_list.h"
#include "shell_env.h"

using platform::gbk;
using shell::GroupPush;

namespace {

// The group server's writer: big-endian integers, int32-length texts.
struct Content {
    // Holds raw bytes: std::string keeps its own length, so the zero bytes that fill most integers
    // here do not end the content early.
    std::string bytes;
    // Writes the low 16 bits, high byte first, so 6 becomes 00 06 and -1 becomes FF FF. Returning
    // the object lets a whole event be written as one chain in wire order.
    Content& i16(int v) {
        bytes += char((v >> 8) & 0xff);
        bytes += char(v & 0xff);
        return *this;
    }
    // The shift runs 24, 16, 8, 0, which puts the highest byte first. The cast to unsigned keeps
    // the sign out of the shift: -5 becomes FF FF FF FB.
    Content& i32(int32_t v) {
        for (int s = 24; s >= 0; s -= 8) bytes += char((uint32_t(v) >> s) & 0xff);
        return *this;
    }
    // The length counts bytes and no terminator follows: "x" becomes 00 00 00 01 78.
    Content& str(const std::string& s) {
        i32(int32_t(s.size()));
        bytes += s;
        return *this;
    }
};

std::string event(int number, const std::string& notice,
                  std::initializer_list<std::string> texts = {}) {
    Content c;
    c.i16(1).i16(number).i32(int32_t(notice.size())).str(notice);
    for (auto& t : texts) c.str(t);
    return c.bytes;
}

// The default sender is user 7 on server 2, somebody other than me(). A test that needs the
// logged-in user as the sender has to pass 1, "110000" and 1001 itself.
GroupPush push(int32_t group, int flag, std::string msg, int32_t sid = 2,
               std::string dcode = "110000", int32_t uid = 7) {
    GroupPush p;
    p.group_id = group;
    p.id = 1;
    // The values are placed by position, so this line depends on the order of the fields in the
    // user's struct.
    p.user = {sid, std::move(dcode), "dn", uid, "code", "someone"};
    p.msg = std::move(msg);
    p.ctime = "2026-12-24 10:00:00";
    p.flag = flag;
    return p;
}

// The logged-in user for follow_push. All of it counts, not just the last number: the table below
// has a sender 1001 on server 3 who must be taken for somebody else.
shell::GroupIdentity me() {
    return {1, "110000", 1001};
}

}  // namespace

// One good map is copied and spoilt in one key at a time, so a refusal can be put down to that key
// alone.
TEST(GroupPushes, NumbersMustBeNumbersAndTextsMayBeMissing) {
    qzrt::CMapData m{{"group_id", "5"},
                     {"id", "9"},
                     {"user_sid", "1"},
                     {"user_id", "1001"},
                     {"flag", "2"},
                     {"user_name", "n"},
                     {"msg", std::string("\0\1", 2)}};
    auto p = shell::read_group_push(m);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->group_id, 5);
    EXPECT_EQ(p->flag, 2);
    EXPECT_EQ(p->msg, std::string("\0\1", 2));
    // The map has no ctime at all; a missing text reads as empty, while a missing number refuses
    // the whole push.
    EXPECT_EQ(p->ctime, "");
    for (const char* key : {"group_id", "id", "user_sid", "user_id", "flag"}) {
        // The last two values catch a lenient parser: strtol, for one, skips the blank in " 3" and
        // stops at the x in "12x", giving a number for both.
        for (const char* bad : {"", "x", "12x", " 3"}) {
            auto broken = m;
            broken[key] = bad;
            EXPECT_FALSE(shell::read_group_push(broken)) << key << "=" << bad;
        }
        // Leaving a key out is tried apart from giving it an empty value, because a reader could
        // default one and refuse the other.
        auto missing = m;
        missing.erase(key);
        EXPECT_FALSE(shell::read_group_push(missing)) << key;
    }
}

// Event contents written out byte by byte from the protocol: int16 format, int16 number,
// int32 notice length, the notice as an int32-length text, then the event's fields.
std::string bytes(std::initializer_list<std::string_view> parts) {
    std::string b;
    for (auto p : parts) b += p;
    return b;
}
#define B(s) std::string_view(s, sizeof(s) - 1)

TEST(GroupEvents, EachEventsFieldsAsTheProtocolLaysThemOut) {
    const std::string name = gbk("预算科"), bulletin = gbk("月底交报表");
    struct Case {
        const char* what;
        std::string content;
        int number;
        std::string notice;
        std::vector<std::string> texts;
        bool complete;
    } cases[] = {
        {"event 1: name, bulletin, ctime",
         bytes({B("\0\1\0\1"
                  "\0\0\0\4"
                  "\0\0\0\4"),
                gbk("加入"), B("\0\0\0\6"), name, B("\0\0\0\12"), bulletin,
                B("\0\0\0\23"
                  "2026-12-24 10:00:00")}),
         1,
         gbk("加入"),
         {name, bulletin, "2026-12-24 10:00:00"},
         true},
        {"event 3: new name and bulletin",
         bytes({B("\0\1\0\3"
                  "\0\0\0\2"
                  "\0\0\0\2"
                  "ok"
                  "\0\0\0\6"),
                name, B("\0\0\0\12"), bulletin}),
         3,
         "ok",
         {name, bulletin},
         true},
        {"the outer length counting the inner prefix too changes nothing",
         bytes({B("\0\1\0\3"
                  "\0\0\0\6"
                  "\0\0\0\2"
                  "ok"
                  "\0\0\0\1"
                  "n"
                  "\0\0\0\1"
                  "b")}),
         3,
         "ok",
         {"n", "b"},
         true},
        {"event 5 has the notice alone",
         bytes({B("\0\1\0\5"
                  "\0\0\0\3"
                  "\0\0\0\3"
                  "bye")}),
         5,
         "bye",
         {},
         true},
        {"event 3 cut inside its bulletin",
         bytes({B("\0\1\0\3"
                  "\0\0\0\2"
                  "\0\0\0\2"
                  "ok"
                  "\0\0\0\1"
                  "n"
                  "\0\0\0\5"
                  "bu")}),
         3,
         "ok",
         {"n", "bu"},
         false},
        {"event 3 cut before its bulletin",
         bytes({B("\0\1\0\3"
                  "\0\0\0\2"
                  "\0\0\0\2"
                  "ok"
                  "\0\0\0\1"
                  "n")}),
         3,
         "ok",
         {"n", ""},
         false},
        {"the short form without the outer length",
         bytes({B("\0\1\0\5"
                  "\0\0\0\3"
                  "bye")}),
         5,
         "",
         {},
         false},
        {"cut after the outer length",
         bytes({B("\0\1\0\4"
                  "\0\0\0\3")}),
         4,
         "",
         {},
         false},
        {"a notice length past the content keeps what came",
         bytes({B("\0\1\0\4"
                  "\0\0\0\3"
                  "\0\0\3\350"
                  "abc")}),
         4,
         "abc",
         {},
         false},
        {"a negative notice length",
         bytes({B("\0\1\0\4"
                  "\0\0\0\3"
                  "\377\377\377\373"
                  "abc")}),
         4,
         "",
         {},
         false},
        {"a hostile outer length is read past",
         bytes({B("\0\1\0\4"
                  "\177\377\377\377"
                  "\0\0\0\3"
                  "abc")}),
         4,
         "abc",
         {},
         true},
        {"a negative text length of event 1",
         bytes({B("\0\1\0\1"
                  "\0\0\0\1"
                  "\0\0\0\1"
                  "j"
                  "\200\0\0\0"
                  "name")}),
         1,
         "j",
         {""},
         false},
    };
    for (auto& c : cases) {
        auto e = shell::read_group_event(c.content);
        ASSERT_TRUE(e) << c.what;
        EXPECT_EQ(e->number, c.number) << c.what;
        EXPECT_EQ(e->notice, c.notice) << c.what;
        EXPECT_EQ(e->texts, c.texts) << c.what;
        EXPECT_EQ(e->complete, c.complete) << c.what;
        EXPECT_EQ(e->changes_group(), c.number == 3 && c.complete) << c.what;
    }

    const std::string shared = bytes({B("\0\1\0\6"
                                        "\0\0\0\4"
                                        "\0\0\0\4"),
                                      gbk("共享"),
                                      B("\0\0\0\50"
                                        "\0\0\0\2"),
                                      B("\0\0\1\54"
                                        "\0\0\0\14"),
                                      gbk("预算报表.txt"),
                                      B("\0\0\0\4"
                                        "1234"
                                        "\0\0\0\0"
                                        "\0\0\0\40"
                                        "0123456789abcdef0123456789abcdef")});
    auto file = shell::read_group_event(shared);
    ASSERT_TRUE(file && file->complete);
    EXPECT_EQ(file->notice, gbk("共享"));
    EXPECT_EQ(file->file.groupfile_id, 40);
    EXPECT_EQ(file->file.file_sid, 2);
    EXPECT_EQ(file->file.file_id, 300);
    EXPECT_EQ(file->file.file_name, gbk("预算报表.txt"));
    EXPECT_EQ(file->file.file_size, "1234");
    EXPECT_EQ(file->file.file_type, 0);
    EXPECT_EQ(file->file.file_md5, "0123456789abcdef0123456789abcdef");
    // Every cut of it still reads, marked incomplete, never past its end.
    for (std::size_t cut = 4; cut < shared.size(); ++cut) {
        auto e = shell::read_group_event(shared.substr(0, cut));
        ASSERT_TRUE(e) << cut;
        EXPECT_FALSE(e->complete) << cut;
        EXPECT_LE(e->file.file_name.size(), gbk("预算报表.txt").size());
    }

    auto del =
        shell::read_group_event(bytes({B("\0\1\0\7"
                                         "\0\0\0\4"
                                         "\0\0\0\4"
                                         "gone"
                                         "\0\0\0\51")}));
    ASSERT_TRUE(del && del->complete);
    EXPECT_EQ(del->file.groupfile_id, 41);
}

TEST(GroupEvents, BadHeadersAreNoEvents) {
    const std::string none[] = {
        "",
        std::string("\0\1\0", 3),
        bytes({B("\0\2\0\1"
                 "\0\0\0\1"
                 "\0\0\0\1"
                 "x")}),  // format 2
        bytes({B("\0\1\0\0"
                 "\0\0\0\1"
                 "\0\0\0\1"
                 "x")}),  // number 0
        bytes({B("\0\1\0\11"
                 "\0\0\0\1"
                 "\0\0\0\1"
                 "x")}),  // number 9
        bytes({B("\0\1\377\377"
                 "\0\0\0\1"
                 "\0\0\0\1"
                 "x")}),  // number -1
    };
    for (auto& c : none) EXPECT_FALSE(shell::read_group_event(c)) << c.size();
}
#undef B

// Starts each test with group 5, owned by the user, and group 6, where the user is a plain member.
// SetUp adds to the book without emptying it, which matters where a test calls it again.
class GroupBookTest : public ::testing::Test {
  protected:
    void SetUp() override {
        book.add({5, "five", "b", "t", shell::role_owner});
        book.add({6, "six", "b", "t", shell::role_member});
    }
    shell::GroupBook book;
};

TEST_F(GroupBookTest, RebuildCopiesTheLoadedRecordsWithTheirRoles) {
    wsclient::RecordList list;
    // The test keeps ownership of these records and deletes them further down, so rebuild may
    // neither free them nor hold on to pointers into them.
    auto* a = new group::GroupInfo;
    a->group_id = 10;
    a->group_name = "a";
    a->group_bulletin = "bul";
    a->ctime = "when";
    // The flag decides the role: 1 gives the owner, 0 a member.
    a->flag = 1;
    auto* b = new group::GroupInfo;
    b->group_id = 11;
    b->flag = 0;
    // The third record is of another type. rebuild has to pass over it, which is why three records
    // give two entries.
    list = {a, b, new group::GroupMember};
    book.rebuild(list);
    // Two entries also show that groups 5 and 6 from SetUp are gone: rebuild replaces the book's
    // content and does not add to it.
    ASSERT_EQ(book.entries().size(), 2u);
    EXPECT_EQ(book.entries()[0]->group_id, 10);
    EXPECT_EQ(book.entries()[0]->role, shell::role_owner);
    EXPECT_EQ(book.entries()[0]->group_bulletin, "bul");
    EXPECT_EQ(book.entries()[0]->ctime, "when");
    EXPECT_EQ(book.entries()[1]->role, shell::role_member);
    // The copies outlive the list.
    for (auto* r : list) delete r;
    EXPECT_EQ(book.entries()[0]->group_name, "a");
}

TEST_F(GroupBookTest, WhatEachPushDoes) {
    using shell::PushStep;
    // groups_after lists the ids in book order, so a row checks where a new group is put as well
    // as which groups remain.
    struct Case {
        const char* what;
        GroupPush p;
        PushStep step;
        std::string notice;
        std::vector<int32_t> groups_after;
    };
    // Flag 1 is chat and flag 2 carries an event in msg; flag 3 is dropped. Event 4 removes the
    // group whoever sent it, but events 2 and 5 remove it just when the sender is me(). A notice
    // appears when somebody else ended the membership: leaving or dissolving a group oneself gives
    // an empty one.
    Case cases[] = {
        {"chat for a known group", push(5, 1, "x"), PushStep::chat, "", {5, 6}},
        {"chat for an unknown group", push(9, 1, "x"), PushStep::drop, "", {5, 6}},
        {"another flag", push(5, 3, "x"), PushStep::drop, "", {5, 6}},
        {"a bad event", push(5, 2, "junk"), PushStep::drop, "", {5, 6}},
        {"added to a new group",
         push(9, 2, event(1, "n", {"nine", "b", "t"})),
         PushStep::added,
         "",
         {5, 6, 9}},
        {"added, cut short", push(9, 2, event(1, "n", {"nine"})), PushStep::drop, "", {5, 6}},
        {"someone joined a known group",
         push(5, 2, event(1, "n", {"five", "b", "t"})),
         PushStep::pass,
         "",
         {5, 6}},
        {"another member removed", push(6, 2, event(2, "n")), PushStep::pass, "", {5, 6}},
        {"I was removed",
         push(6, 2, event(2, "n"), 1, "110000", 1001),
         PushStep::removed,
         gbk("群组 ") + "six" + gbk(" 管理员已将您移出!"),
         {5}},
        {"same user number on another server",
         push(6, 2, event(2, "n"), 3, "110000", 1001),
         PushStep::pass,
         "",
         {5, 6}},
        {"renamed", push(6, 2, event(3, "n", {"new six", "nb"})), PushStep::renamed, "", {5, 6}},
        {"dissolved by another",
         push(6, 2, event(4, "n")),
         PushStep::removed,
         gbk("您的群组 ") + "six" + gbk(" 已被解散！"),
         {5}},
        {"dissolved by me",
         push(5, 2, event(4, "n"), 1, "110000", 1001),
         PushStep::removed,
         "",
         {6}},
        {"another left", push(6, 2, event(5, "n")), PushStep::pass, "", {5, 6}},
        {"I left", push(6, 2, event(5, "n"), 1, "110000", 1001), PushStep::removed, "", {5}},
        {"a file shared", push(5, 2, event(6, "n")), PushStep::pass, "", {5, 6}},
        {"an event of an unknown group", push(9, 2, event(4, "n")), PushStep::drop, "", {5, 6}},
    };
    for (auto& c : cases) {
        // Each row needs the untouched groups 5 and 6, as earlier rows remove or add some. The
        // clear has to come before SetUp, which only adds.
        book.clear();
        SetUp();
        auto out = shell::follow_push(book, c.p, me());
        EXPECT_EQ(out.step, c.step) << c.what;
        EXPECT_EQ(out.notice, c.notice) << c.what;
        std::vector<int32_t> ids;
        for (auto& e : book.entries()) ids.push_back(e->group_id);
        EXPECT_EQ(ids, c.groups_after) << c.what;
    }
    // The table compares ids alone, so the texts and the role that a push stores are checked here
    // on a fresh book.
    book.clear();
    SetUp();
    shell::follow_push(book, push(6, 2, event(3, "n", {"new six", "nb"})), me());
    EXPECT_EQ(book.find(6)->group_name, "new six");
    EXPECT_EQ(book.find(6)->group_bulletin, "nb");
    shell::follow_push(book, push(9, 2, event(1, "n", {"nine", "b9", "t9"})), me());
    // The added group stands at the end of the book. Its event carries name, bulletin and ctime
    // but no role, so the user enters as a member.
    EXPECT_EQ(book.entries().back()->role, shell::role_member);
    EXPECT_EQ(book.entries().back()->ctime, "t9");
}

TEST(GroupMenus, RolesDecideTheCommands) {
    using namespace shell;
    // The two entries differ in id and role, and the role is what changes the last commands: an
    // owner can edit and dissolve, a member can leave.
    GroupEntry owner{1, "g", "", "", role_owner};
    GroupEntry member{2, "g", "", "", role_member};
    EXPECT_EQ(group_menu(&owner), (std::vector<int>{cmd_group_send, cmd_group_new, cmd_group_edit,
                                                    cmd_group_dissolve}));
    EXPECT_EQ(group_menu(&member),
              (std::vector<int>{cmd_group_send, cmd_group_new, cmd_group_leave}));
    // Without a group there is nothing to send to, edit or leave, so creating one is what remains.
    EXPECT_EQ(group_menu(nullptr), std::vector<int>{cmd_group_new});
}

namespace {
// These are globals because fake_create is a plain function with no object to keep them in. They
// outlive a test, so each use sets or clears them first.
int32_t create_result = 0;
std::string created_name;
// Records the name before looking at the result, so that a refused call leaves a trace too. The id
// and the time are written on success alone; the time needs a buffer of 20 bytes, 19 characters
// and the terminator.
int32_t fake_create(const char* name, int32_t* id, char* ctime) {
    created_name = name;
    if (create_result != 0) return create_result;
    *id = 77;
    std::strcpy(ctime, "2026-12-24 10:11:12");
    return 0;
}
}  // namespace

// Fakes both ends of create_group: the module that asks for a name and the service that creates
// the group. The test can then steer each separately, through typed and confirm here and through
// create_result above.
class NewGroup : public shelltest::ShellEnv {
  protected:
    void SetUp() override {
        ShellEnv::SetUp();
        wsclient::install_service<QZ_SLOT_CREATE_GROUP>(fake_create);
        // The second argument is the address of the caller's record passed as an integer, so the
        // answer is written in place. Capturing this means that a later change to typed or confirm
        // takes effect at the next call.
        modules.work[shell::module_new_group_name] = [this](intptr_t, intptr_t b) {
            auto* r = reinterpret_cast<qz_group_name_record*>(b);
            // The record has to arrive unconfirmed, so that a module which leaves it alone cannot
            // count as a yes.
            EXPECT_EQ(r->confirmed, 0);
            std::strcpy(r->name, typed.c_str());
            r->confirmed = confirm;
            return confirm;
        };
        created_name.clear();
    }
    qztest::FakeModules modules;
    std::string typed = "team";
    int confirm = 1;
};

TEST_F(NewGroup, ConfirmedNameCreatesAnOwnersGroupAndRefusalsSayWhy) {
    create_result = 0;
    auto g = shell::create_group(modules);
    ASSERT_TRUE(g);
    EXPECT_EQ(created_name, "team");
    EXPECT_EQ(g->group_id, 77);
    EXPECT_EQ(g->role, shell::role_owner);
    EXPECT_EQ(g->ctime, "2026-12-24 10:11:12");
    EXPECT_TRUE(prompts.boxes().empty());

    struct {
        int32_t result;
        const char* text;
    } refusals[] = {{-1, "添加群组失败！"}, {-2, "连接服务器失败，请稍后重试！"}};
    // The boxes of both rounds pile up in prompts, so back() is the one just shown.
    for (auto& r : refusals) {
        create_result = r.result;
        EXPECT_FALSE(shell::create_group(modules));
        ASSERT_FALSE(prompts.boxes().empty());
        EXPECT_EQ(prompts.boxes().back().text, gbk(r.text));
        EXPECT_EQ(prompts.boxes().back().caption, gbk("提示"));
        EXPECT_EQ(prompts.boxes().back().icon, platform::Icon::information);
    }

    // The refusals above left "team" here, which would hide whether the cancelled call reached the
    // service.
    created_name.clear();
    // create_result is still -2, so a failed creation would also return nothing. The empty
    // created_name is what proves that the service was not called.
    confirm = 0;
    EXPECT_FALSE(shell::create_group(modules));
    EXPECT_EQ(created_name, "") << "a cancelled name creates nothing";
}

TEST(GroupEdit, TheRequestCarriesTheRecordAndAStoredEditComesBack) {
    shell::GroupEntry g{4, "name", "bulletin", "ctime", shell::role_owner};
    auto r = shell::group_edit_request(g);
    EXPECT_EQ(r.mode, 1);
    EXPECT_EQ(r.group_id, 4);
    EXPECT_STREQ(r.name, "name");
    EXPECT_STREQ(r.bulletin, "bulletin");
    EXPECT_STREQ(r.ctime, "ctime");
    EXPECT_EQ(r.role, 1);
    EXPECT_EQ(r.result, 0);
    // Changes the record as an editor would, leaving the entry alone; take_edited copies the
    // change back once result is 1.
    std::strcpy(r.name, "renamed");
    shell::take_edited(g, r);
    EXPECT_EQ(g.group_name, "name") << "result 0 stored nothing";
    r.result = 1;
    shell::take_edited(g, r);
    EXPECT_EQ(g.group_name, "renamed");
}
