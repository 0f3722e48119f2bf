// qzcli query, exec and config against a real work server: what it prints and its exit
// statuses (0 done, 1 failed with the reason on standard error, 2 wrong usage).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli_run.h"
#include "suite_peer.h"
#include "temp_folder_env.h"

namespace {

using qztest::Outcome;
using qztest::Peer;

// Each cli() call runs the program anew against the peer, so a later call sees an earlier one's
// changes only through what the server or the folder dir keeps.
class Qzcli : public qztest::SuitePeer<Qzcli, testsupport::TempFolderEnv> {
  protected:
    // qzcli as user with args; the password from QZ_PASSWORD unless password is empty.
    Outcome cli(const std::string& user, std::vector<std::string> args,
                std::string password = "<own>") {
        const auto& a = peer->account(user);
        // "<own>" stands for the account's own password, which leaves the empty string free to
        // mean that no QZ_PASSWORD is added at all.
        if (password == "<own>") password = a.password;
        std::vector<std::string> argv = {"--server", peer->address(), "--div",
                                         a.division, "--user",        a.user_code};
        // The connection options come first and args begins with the subcommand; with empty args
        // the command line ends after the user code, which is the first usage case below.
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {"QZ_APPDIR=" + dir};
        if (!password.empty()) env.push_back("QZ_PASSWORD=" + password);
        return qztest::run_program(QZCLI_PATH, argv, env, dir);
    }
};

TEST_F(Qzcli, QueryPrintsTabSeparatedRows) {
    auto r =
        cli("zhangsan",
            {"query",
             "select k, v from sys_config where k in ('appversion', 'getmsgtime') order by k"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "appversion\t75\ngetmsgtime\t2\n");

    // Values bind in the order given: the text to :1, 42 to :2 and null to :3, so the last column
    // is 1. The real tab inside the text is printed as a backslash and a t, so it can't be taken
    // for the column separator.
    auto bound = cli("zhangsan", {"query", "select :1 || '-' || :2, :3 is null", "--text",
                                  "名字\t'x'", "--int", "42", "--null"});
    EXPECT_EQ(bound.status, 0) << bound.err;
    EXPECT_EQ(bound.out, "名字\\t'x'-42\t1\n");

    // No matching rows still counts as success, and not even an empty line is printed.
    auto none = cli("zhangsan", {"query", "select k from sys_config where k = 'nothing'"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");

    auto bad = cli("zhangsan", {"query", "select * from nowhere"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("no such table: nowhere"), std::string::npos) << bad.err;
}

TEST_F(Qzcli, ExecChangesRowsAndReportsRefusals) {
    const auto& a = peer->account("lisi");
    auto ins = cli("lisi", {"exec", "insert into sys_ini values (:1, '1002', 'lisiConfig#cli', :2)",
                            "--text", a.division, "--text", "v1"});
    EXPECT_EQ(ins.status, 0) << ins.err;
    // Reading back v2 instead of the inserted v1 shows that this statement, which binds no values,
    // changed the row.
    auto plain =
        cli("lisi", {"exec", "update sys_ini set value = 'v2' where key = 'lisiConfig#cli'"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    auto back = cli("lisi", {"query", "select value from sys_ini where key = 'lisiConfig#cli'"});
    EXPECT_EQ(back.out, "v2\n");

    auto refused = cli("lisi", {"exec", "update sys_config set v = '1' where k = 'appversion'"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("只有管理员可以修改表 sys_config"), std::string::npos)
        << refused.err;
    // The statement is in lower case, so DROP in capitals can't come from merely echoing it.
    auto ddl = cli("lisi", {"exec", "drop table sys_ini"});
    EXPECT_EQ(ddl.status, 1);
    EXPECT_NE(ddl.err.find("DROP"), std::string::npos) << ddl.err;
    // Sets the value that QueryPrintsTabSeparatedRows expects, 2, so neither test depends on which
    // runs first.
    auto admin = cli("admin", {"exec", "update sys_config set v = '2' where k = 'getmsgtime'"});
    EXPECT_EQ(admin.status, 0) << admin.err;
}

TEST_F(Qzcli, ConfigGetAndSetGoThroughTheServer) {
    auto get = cli("wangwu", {"config", "get", "appversion"});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "75\n");
    EXPECT_EQ(cli("wangwu", {"config", "get", "child"}).status, 1);
    // This has to run before the set below: a key without a value gives status 1, so the later
    // success is due to the set.
    EXPECT_EQ(cli("wangwu", {"config", "get", "wangwuConfig#color"}).status, 1);

    auto set = cli("wangwu", {"config", "set", "wangwuConfig#color", "深蓝"});
    EXPECT_EQ(set.status, 0) << set.err;
    // A new process reads it back from the server.
    auto again = cli("wangwu", {"config", "get", "wangwuConfig#color"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "深蓝\n");
}

// What the server sends is shown, never obeyed: escape sequences and bells come out as
// \xHH, so a hostile cell cannot drive the terminal.
TEST_F(Qzcli, ControlCharactersInCellsAreShownEscaped) {
    auto r = cli("zhangsan", {"query", "select :1", "--text", "a\x1b[31m\x07\x7f中"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a\\x1b[31m\\x07\\x7f中\n");
}

// A folder that cannot go up says why, beside the progress line.
TEST_F(Qzcli, AFolderUploadThatFailsSaysWhy) {
    std::filesystem::path box = std::filesystem::path(dir) / "box";
    std::filesystem::create_directories(box);
    std::ofstream(box / "a.txt") << "hi";
    // A sparse file larger than any disk the server has: it refuses the folder for room.
    std::ofstream(box / "huge.bin").close();
    std::filesystem::resize_file(box / "huge.bin", std::uintmax_t{15} << 40);
    auto r = cli("zhangsan", {"upload", box.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("空间"), std::string::npos) << r.err;
}

TEST_F(Qzcli, AServerThatCannotCheckTheLoginSaysSo) {
    auto store = qztest::open_store(*peer);
    store->execute("alter table qz_account rename to qz_account_gone");
    auto r = cli("wangwu", {"query", "select 1"});
    store->execute("alter table qz_account_gone rename to qz_account");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("无法验证"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("用户名或密码错误"), std::string::npos) << r.err;
}

TEST_F(Qzcli, WrongUsageAndFailedLogins) {
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 2},
        {{"query"}, 2},
        {{"query", "select 1", "--int", "x"}, 2},
        {{"config", "get"}, 2},
        {{"config", "put", "a", "b"}, 2},
        {{"frobnicate"}, 2},
    };
    for (const auto& c : cases) {
        auto r = cli("zhangsan", c.args);
        EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_NE(r.err, "");
    }
    auto wrong = cli("zhangsan", {"query", "select 1"}, "not-the-password");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.out, "");
    EXPECT_NE(wrong.err, "");
    // Past the free failures the person is told how long to wait.
    for (int i = 0; i < 3; ++i) cli("sunqi", {"query", "select 1"}, "not-the-password");
    auto waiting = cli("sunqi", {"query", "select 1"}, "not-the-password");
    EXPECT_EQ(waiting.status, 1);
    EXPECT_NE(waiting.err.find("秒后再试"), std::string::npos) << waiting.err;
}

}  // namespace
