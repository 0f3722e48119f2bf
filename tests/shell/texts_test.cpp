// Small decisions of the shell: notice texts, the command line, the protected password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "shell/command_line.h"
#include "shell/login/user_secret.h"
#include "shell/notice/notice_slide.h"
#include "shell/notice/notice_text.h"
#include "shell_env.h"

using platform::gbk;

TEST(NoticeText, SizesPickTheLargestUnitThatReachesOne) {
    // 1536 / 1024 gives 1.50 KB. 1073741823 is one byte short of a GB, so it stays in MB and
    // rounds up to 1024.00. A negative size gives no text at all.
    struct Case {
        int64_t bytes;
        const char* text;
    } cases[] = {{-1, ""},
                 {0, "0.00 KB"},
                 {100, "0.10 KB"},
                 {1536, "1.50 KB"},
                 {1048576, "1.00 MB"},
                 {1073741823, "1024.00 MB"},
                 {2684354560, "2.50 GB"}};
    for (const auto& c : cases) EXPECT_EQ(shell::size_text(c.bytes), c.text) << c.bytes;
}

TEST(NoticeText, TimeIsLocalAndZeroPadded) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(shell::time_text(1700000000), "2023-11-14 22:13:20");
    // A group message gets four line breaks put before it, while a new-file notice comes back
    // unchanged.
    EXPECT_EQ(shell::shown_notice_text("x", shell::notice_group_message), "\r\n\r\n\r\n\r\nx");
    EXPECT_EQ(shell::shown_notice_text("x", shell::notice_new_file), "x");
}

TEST(CommandLine, SwitchesAndTheWipedCredentials) {
    // These are writable arrays because wipe_command_line changes the arguments in place.
    // Arguments and tokens do not match one to one, since a1 holds a space and a4 a tab: six
    // arguments give seven tokens.
    char a0[] = "qzclient", a1[] = "_AutoLogin 10.0.0.1", a2[] = "13001", a3[] = "110000",
         a4[] = "zhangsan\tabcdef0123456789abcdef0123456789", a5[] = "keep";
    char* argv[] = {a0, a1, a2, a3, a4, a5};
    auto tokens = shell::split_command_line(6, argv);
    ASSERT_EQ(tokens.size(), 7u);
    auto login = shell::auto_login(tokens);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->port, 13001);
    EXPECT_EQ(login->password, "abcdef0123456789abcdef0123456789");
    shell::wipe_command_line(6, argv, 6);
    for (char* arg : {a1, a2, a3, a4}) EXPECT_EQ(std::strlen(arg), 0u);
    EXPECT_STREQ(a5, "keep");

    EXPECT_TRUE(shell::group_client_only({"-g", "client", "x"}));
    EXPECT_FALSE(shell::group_client_only({"client", "-g"}));
    // The number is read as hexadecimal: 1a is 1 * 16 + 10 = 26. One token more and the switch is
    // refused.
    EXPECT_EQ(shell::auto_load({"_AutoLoad", "1a"}), 26u);
    EXPECT_FALSE(shell::auto_load({"_AutoLoad", "1a", "x"}));
    EXPECT_TRUE(shell::upload_app({"_UpLoadApp"}));
    EXPECT_FALSE(shell::auto_login({"_AutoLogin", "a", "b", "c", "d"}));
}

class Secret : public shelltest::ShellEnv {};

TEST_F(Secret, ProtectedPasswordOpensOnlyUnderItsOwnKey) {
    // The test does not write this key file itself; the stat below expects it to exist after
    // protect, with mode 0600.
    std::string key = dir + "/k/user.key";
    auto p = shell::protect("0123456789abcdef0123456789abcdef", key);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->starts_with("v1:"));
    EXPECT_EQ(p->find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(shell::remembered_password(*p, key), "0123456789abcdef0123456789abcdef");
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string altered = *p;
    // The character is replaced by one that surely differs, so the text is really altered. The
    // altered text must be refused, not opened to some other password.
    altered[10] = altered[10] == '0' ? '1' : '0';
    EXPECT_FALSE(shell::unprotect(altered, key));
    EXPECT_FALSE(shell::unprotect(*p, dir + "/other.key"));
    // A digest from an older conf.ini stands as it is; anything else is no password.
    EXPECT_EQ(shell::remembered_password("0123456789ABCDEF0123456789abcdef", key),
              "0123456789ABCDEF0123456789abcdef");
    EXPECT_EQ(shell::remembered_password("not a password", key), "");

    // A key others can read is not used.
    ::chmod(key.c_str(), 0644);
    // The same text opened under the same key above, so the refusal comes from the new file mode.
    EXPECT_FALSE(shell::unprotect(*p, key));
}

namespace {
// Notes which timers are running and fires none; the test calls on_timer itself, so no real time
// passes. The ids index on, so they must lie between 0 and 3.
struct Timers : shell::NoticeTimers {
    void start(int id, int) override { on[id] = true; }
    void stop(int id) override { on[id] = false; }
    bool on[4] = {};
};
}  // namespace

TEST(NoticeSlide, OddHeightsStopAtTheBottomEdgeAndSlideFullyOut) {
    Timers t;
    shell::NoticeSlide s(t);
    s.slide_in({800, 600, 183, 91});
    // steps caps both loops, so a slide that never stops its timer fails the test instead of
    // hanging it. The count carries over, which makes 2000 the limit for both loops together.
    int steps = 0;
    while (t.on[shell::timer_slide_in] && steps < 1000) s.on_timer(shell::timer_slide_in), ++steps;
    // The height 91 is odd, and the slide rests at 508, one pixel above 600 - 91 = 509.
    EXPECT_EQ(s.y(), 600 - 92);
    EXPECT_TRUE(t.on[shell::timer_wait]);
    s.on_timer(shell::timer_wait);
    while (t.on[shell::timer_slide_out] && steps < 2000)
        s.on_timer(shell::timer_slide_out), ++steps;
    EXPECT_FALSE(s.visible());
    EXPECT_GE(s.y(), 600);
}
