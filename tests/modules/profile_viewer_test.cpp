// The profile viewer: the person as the demo server lists them, and the remark contract.
#include "profile_viewer.h"
#include "module_env.h"

using namespace modtest;
using platform::gbk;

namespace {

// Fills the record the module takes as input. The three ids are copied without a length check, so
// each must fit its field together with the closing zero.
qz_profile_input person(const char* server, const char* division, const char* user,
                        const char* utf8_remark, int32_t is_friend) {
    qz_profile_input in{};
    std::strcpy(in.server_id, server);
    std::strcpy(in.division, division);
    std::strcpy(in.user_id, user);
    std::string remark = gbk(utf8_remark);
    // Copies the remark without a closing zero. The zero-filled record supplies it, as long as the
    // GBK bytes are fewer than the field holds.
    std::memcpy(in.remark, remark.data(), remark.size());
    in.is_friend = is_friend;
    return in;
}

// A missing field has already been recorded as a failure by child; the empty text lets the
// remaining checks run without a null pointer.
QString shown(QWidget* w, const char* name) {
    auto* e = child<QLineEdit>(w, name);
    return e ? e->text() : QString();
}

// Passes both records by address, as integers, so they must live until run returns. The module
// writes its answer into out.
int32_t run_module(shell::ModuleHost& host, const qz_profile_input& in, qz_profile_output& out) {
    return host.run(profileviewer::code, reinterpret_cast<intptr_t>(&in),
                    reinterpret_cast<intptr_t>(&out));
}

// One bad number refuses the whole record: "1x" is not read as 1, and an empty user id is not
// taken as 0. A missing input address makes run return -1.
TEST(ProfileViewer, TheRecordIsReadOnlyWhenItsNumbersAreNumbers) {
    EXPECT_TRUE(profileviewer::read_input(person("1", "110000", "1002", "", 1)));
    EXPECT_FALSE(profileviewer::read_input(person("1x", "110000", "1002", "", 1)));
    EXPECT_FALSE(profileviewer::read_input(person("1", "110000", "", "", 1)));
    qz_profile_output out{};
    EXPECT_EQ(profileviewer::run(0, reinterpret_cast<intptr_t>(&out)), -1);
}

class ProfileViewerHosted : public HostedModuleTest {};

// Three runs share in and out. The first two must leave out untouched, so that the result of 1
// after the third can only come from the confirmed change.
TEST_F(ProfileViewerHosted, AFriendShowsWhoTheyAreAndOnlyAChangedRemarkIsReturned) {
    auto in = person("1", "110000", "1002", "李处", 1);
    qz_profile_output out{};
    // The action is scheduled before the run, because run blocks while the modal window is up and
    // the timer fires inside that window's event loop.
    when_window([](QWidget* w) {
        EXPECT_EQ(shown(w, "user_name"), QString::fromUtf8("李四"));
        EXPECT_EQ(shown(w, "user_code"), QStringLiteral("lisi"));
        EXPECT_EQ(shown(w, "division"), QString::fromUtf8("北京市（110000）"));
        EXPECT_EQ(shown(w, "server"), QString::fromUtf8("演示工作服务器1（1）"));
        EXPECT_EQ(shown(w, "organisation"), QString::fromUtf8("预算处"));
        EXPECT_FALSE(child<QLineEdit>(w, "remark")->isReadOnly());
        uitest::save_screenshot(w, "module_profile_friend.png");
        click(w, "ok");  // unchanged
    });
    EXPECT_EQ(run_module(host(), in, out), 0);
    EXPECT_TRUE(downloaded("qzprofile.so"));
    EXPECT_EQ(out.result, 0) << "an unchanged remark is no new remark";

    // The remark is edited and then cancelled, so neither the result nor the text may reach the
    // caller.
    when_window([](QWidget* w) {
        type(w, "remark", "预算处李处长");
        click(w, "cancel");
    });
    EXPECT_EQ(run_module(host(), in, out), 0);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.text[0], 0);

    when_window([](QWidget* w) {
        type(w, "remark", "预算处李处长");
        click(w, "ok");
    });
    EXPECT_EQ(run_module(host(), in, out), 1);
    EXPECT_EQ(out.result, 1);
    // The field held the remark as Unicode, and the record gets it back in GBK, the encoding it
    // was given in.
    EXPECT_EQ(std::string(out.text), gbk("预算处李处长"));
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(ProfileViewerHosted, AStrangersRemarkCannotBeEdited) {
    auto in = person("1", "110101", "1006", "", 0);
    qz_profile_output out{};
    when_window([](QWidget* w) {
        EXPECT_EQ(shown(w, "user_name"), QString::fromUtf8("孙七"));
        EXPECT_EQ(shown(w, "organisation"), QString::fromUtf8("区财政局"));
        EXPECT_TRUE(child<QLineEdit>(w, "remark")->isReadOnly());
        // Looked up directly because child would count the absent button as a failure. Without it
        // a stranger's window offers no way to confirm a remark.
        EXPECT_EQ(w->findChild<QPushButton*>(QStringLiteral("ok")), nullptr);
        uitest::save_screenshot(w, "module_profile_stranger.png");
        click(w, "cancel");
    });
    EXPECT_EQ(run_module(host(), in, out), 0);
    EXPECT_EQ(out.result, 0);
}

}  // namespace
