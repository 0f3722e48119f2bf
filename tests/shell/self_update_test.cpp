// Self-update against a real work server: the version check and its download, the hand-over
// switches, the login passed through a pipe, and the upload by the root administrator.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "codesign/signature.h"
#include "peers.h"
#include "shell/modules/module_host.h"
#include "shell/services.h"
#include "shell/session_start.h"
#include "shell/update/self_update.h"
#include "shell_env.h"

using platform::gbk;
using namespace shelltest;
namespace fs = std::filesystem;

namespace {

// Gives an empty string for a file that cannot be opened, so a missing file shows up as a failed
// comparison rather than as an error of its own.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so it is flushed and closed before the function returns and the file
// can be read or uploaded right away. Writing over an existing file keeps its mode.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Signs with the key the build names in QZ_SIGNING_KEY_FILE, which is the one whose signatures the
// update check accepts.
std::string signed_program(const std::string& content) {
    return codesign::signed_bytes(content, read_file(QZ_SIGNING_KEY_FILE));
}

struct Started {
    std::string program;
    std::vector<std::string> args;
    std::string folder;
    std::string bytes;  // what program held when it was started
};

class SelfUpdateTest : public ShellEnv {
  protected:
    void SetUp() override {
        ShellEnv::SetUp();
        peer = qztest::Peer::start();
    }
    void TearDown() override {
        // The module host is ended while the environment and the server connection it may use are
        // still there.
        shell::end_module_host();
        ShellEnv::TearDown();
    }

    void log_in(const std::string& user) {
        const auto& a = peer->account(user);
        ASSERT_EQ(shell::start_session(peer->host(), peer->port(), gbk(a.division),
                                       gbk(a.user_code), stored_form(a.password)),
                  0);
        // What start-up stores before the version check.
        config().set("ServerInfo@ip", peer->host());
        // The address, division, user and stored password are kept because the updater passes them
        // on to the program it starts, so that the user need not log in again.
        config().set("ServerInfo@port", std::to_string(peer->port()));
        config().set("ServerInfo@div", gbk(a.division));
        config().set("user_code", gbk(a.user_code));
        config().set("user_pwd", stored_form(a.password));
    }

    // Stores bytes on the server as the current user; the file's id.
    int32_t store(const std::string& bytes) {
        // This name does not begin with "qzupdate-", so it cannot be taken for a downloaded copy.
        // The upload runs through the service table and needs a login first.
        fs::path p = dir + "/to-store";
        write_file(p, bytes);
        int32_t id = shell::service<qz_upload_file_fn>(QZ_SLOT_UPLOAD_FILE)(p.c_str(), nullptr, 0);
        fs::remove(p);
        return id;
    }

    // The starter records what it was given; before it looks, every downloaded copy in the
    // folder is swapped for other bytes, as someone who can write there could.
    shell::SelfUpdate updater() {
        return shell::SelfUpdate([this](const std::string& program, std::vector<std::string> args,
                                        const std::string& folder) {
            for (const auto& name : update_copies()) write_file(dir + "/" + name, "swapped");
            started.push_back({program, std::move(args), folder, read_file(program)});
            return start_result;
        });
    }

    // Gives bare file names, not paths, so callers put the folder in front themselves.
    std::vector<std::string> update_copies() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with("qzupdate-"))
                out.push_back(e.path().filename().string());
        return out;
    }
    // Box texts are held in GBK; they are turned into UTF-8 here so that tests can compare them
    // with plain literals. The list grows over the whole test, hence the use of back() further
    // down.
    std::vector<std::string> box_texts() {
        std::vector<std::string> out;
        for (const auto& b : prompts.boxes()) out.push_back(platform::utf8(b.text));
        return out;
    }
    std::vector<std::vector<std::string>> server_rows(const std::string& sql) {
        return qztest::work_db_rows(peer->data(), sql);
    }

    std::unique_ptr<qztest::Peer> peer;
    std::vector<Started> started;
    int start_result = 0;
};

TEST_F(SelfUpdateTest, OnlyTheSameVersionTextStartsNormallyAndAnyOtherDownloadsAndStartsTheCopy) {
    log_in("zhangsan");
    const std::string program = signed_program("the next client");
    config().set("appfid", std::to_string(store(program)));
    struct Case {
        const char* appversion;
        bool updates;
    } cases[] = {{"75", false}, {"74", true}, {"76", true}, {"75 ", true}, {"", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appversion);
        started.clear();
        for (const auto& name : update_copies()) fs::remove(dir + "/" + name);
        config().set("appversion", c.appversion);
        auto u = updater();
        EXPECT_EQ(u.check_version(), c.updates ? -1 : 0);
        if (!c.updates) {
            EXPECT_TRUE(started.empty());
            EXPECT_TRUE(update_copies().empty());
            continue;
        }
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].bytes, program) << "exactly the checked bytes start";
        EXPECT_TRUE(update_copies().empty()) << "the downloaded file is not kept";
        EXPECT_FALSE(fs::exists(started[0].program)) << "the sealed copy ends with the start";
        EXPECT_EQ(started[0].folder, dir + "/");
        const auto& a = peer->account("zhangsan");
        EXPECT_EQ(started[0].args,
                  (std::vector<std::string>{"-u", config().get("appname", ""), "_AutoLogin",
                                            peer->host(), std::to_string(peer->port()),
                                            gbk(a.division), "zhangsan", stored_form(a.password)}));
    }
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(SelfUpdateTest, AMissingVersionEndsWithTheConfigurationTextAndNothingIsFetched) {
    qztest::PeerOptions o;
    o.before_start = [](const fs::path& data) {
        run_sql(data / "work.db", "delete from sys_config where k = 'appversion'");
    };
    // Replaces the server that SetUp started. The entry is deleted before the new server runs, so
    // the login never sees it.
    peer = qztest::Peer::start(o);
    log_in("zhangsan");
    // No entry at all is a different case from an empty one, which the test above treats as
    // another version and updates.
    ASSERT_FALSE(config().get("appversion"));
    auto u = updater();
    EXPECT_EQ(u.check_version(), -1);
    EXPECT_EQ(box_texts(), std::vector<std::string>{"服务器配置不完整,请联系管理员！"});
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(update_copies().empty());
}

TEST_F(SelfUpdateTest, AnUnsignedOrTamperedProgramIsDeletedAndNothingStarts) {
    log_in("zhangsan");
    std::string tampered = signed_program("the next client");
    // One bit is changed after signing, so the signature is still attached but no longer fits the
    // bytes.
    tampered[2] ^= 1;
    // A well-formed signature made with a key created on the spot: being signed is not enough, it
    // has to be the expected key.
    std::string other_key =
        codesign::signed_bytes("the next client", codesign::make_key_pair().private_pem);
    for (const std::string& bytes : {std::string("the next client"), tampered, other_key}) {
        started.clear();
        config().set("appversion", "76");
        config().set("appfid", std::to_string(store(bytes)));
        auto u = updater();
        EXPECT_EQ(u.check_version(), -1);
        EXPECT_TRUE(started.empty());
        // The copy was downloaded before it could be checked, so it has to be removed again as
        // well as not started.
        EXPECT_TRUE(update_copies().empty());
    }
    ASSERT_EQ(box_texts().size(), 3u);
    EXPECT_EQ(box_texts()[0], "下载的新版本主程序没有有效的签名，已删除！");
}

TEST_F(SelfUpdateTest, AFailedStartIsShownAndLeavesNoCopy) {
    log_in("zhangsan");
    config().set("appversion", "76");
    config().set("appfid", std::to_string(store(signed_program("next"))));
    // The launcher is reached but reports an error, which shows that the copy is removed after a
    // failed start too and not just after a failed signature check.
    start_result = ENOEXEC;
    auto u = updater();
    EXPECT_EQ(u.check_version(), -1);
    EXPECT_EQ(started.size(), 1u);
    EXPECT_TRUE(update_copies().empty());
    EXPECT_EQ(box_texts(), std::vector<std::string>{"启动主程序失败！"});
}

// The hand-over itself needs no server; the program folder is the test's.
class HandoverTest : public ShellEnv {
  protected:
    shell::SelfUpdate updater() {
        return shell::SelfUpdate([this](const std::string& program, std::vector<std::string> args,
                                        const std::string& folder) {
            started.push_back({program, std::move(args), folder, {}});
            return 0;
        });
    }
    std::vector<Started> started;
};

TEST_F(HandoverTest, TheCopyWritesItsRunningImageOverTheInstalledProgramKeepingItsMode) {
    config().set("appname", "qzupdate-abc123");
    write_file(dir + "/qzupdate-abc123", "a file swapped in after the check");
    write_file(dir + "/qzclient", "old program");
    ::chmod((dir + "/qzclient").c_str(), 0750);
    std::vector<std::string> t{"-u", "qzclient", "_AutoLogin", "h", "1", "d", "u", "p"};
    auto u = updater();
    EXPECT_EQ(u.handle_update_switches(t), -1);
    EXPECT_TRUE(read_file(dir + "/qzclient") == read_file("/proc/self/exe"))
        << "the installed program is the image that runs, not a file of that name";
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/qzclient").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, dir + "/qzclient");
    EXPECT_EQ(started[0].folder, dir + "/");
    EXPECT_EQ(started[0].args, (std::vector<std::string>{"-r", "qzupdate-abc123", "_AutoLogin", "h",
                                                         "1", "d", "u", "p"}));
    // No temporary file is left beside them.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

TEST_F(HandoverTest, SwitchesCountOnlyWithAFollowingTokenAndOnlyForPlainNames) {
    // Written once for all cases, so the one case that deletes it has to stay last.
    write_file(dir + "/qzupdate-abc123", "copy");
    // left is what remains of the tokens afterwards. A switch without a following token is not
    // taken as one and stays; a switch with a name is removed even when the name is refused, as
    // "-u ../qzclient x" leaves only "x".
    struct Case {
        std::vector<std::string> tokens;
        int result;
        std::vector<std::string> left;
        bool copy_gone;
    } cases[] = {
        {{"-u"}, 0, {"-u"}, false},
        {{"_AutoLogin", "h", "1", "d", "u", "p", "-u"},
         0,
         {"_AutoLogin", "h", "1", "d", "u", "p", "-u"},
         false},
        {{"-r"}, 0, {"-r"}, false},
        {{"-u", "../qzclient", "x"}, -1, {"x"}, false},
        {{"-u", "sub/qzclient"}, -1, {}, false},
        {{"-r", "qzclient"}, -1, {}, false},
        {{"-r", "../qzupdate-abc123"}, -1, {}, false},
        {{"-r", "qzupdate-abc123", "_AutoLogin", "h", "1", "d", "u", "p"},
         0,
         {"_AutoLogin", "h", "1", "d", "u", "p"},
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.tokens));
        auto u = updater();
        EXPECT_EQ(u.handle_update_switches(c.tokens), c.result);
        EXPECT_EQ(c.tokens, c.left);
        // "-r qzclient" is refused because that is not the name of an update copy; otherwise the
        // switch could delete the installed program.
        EXPECT_EQ(!fs::exists(dir + "/qzupdate-abc123"), c.copy_gone);
    }
    EXPECT_TRUE(started.empty());
}

TEST_F(HandoverTest, AProgramStartedByACopyThatStillFindsAnotherVersionEnds) {
    config().set("appversion", "76");
    // No such copy exists in the folder, and the switch still gives 0: a copy that is already gone
    // does not keep the program from starting.
    std::vector<std::string> t{"-r", "qzupdate-abc123"};
    auto u = updater();
    EXPECT_EQ(u.handle_update_switches(t), 0);
    // The same object has to see both calls, since it remembers that a copy started it. A version
    // that still differs then ends with a message; downloading again would go round in circles.
    EXPECT_EQ(u.check_version(), -1);
    ASSERT_EQ(prompts.boxes().size(), 1u);
    EXPECT_EQ(prompts.boxes()[0].text, gbk("服务器配置不完整,请联系管理员！"));
}

TEST(BusyRetry, RetriesEvery50MsForAtMost30Seconds) {
    using namespace std::chrono;
    steady_clock::time_point t0{}, now = t0;
    // Sleeping only moves now forward, so thirty seconds of retries take no real time.
    shell::RetryClock clock{[&] { return now; }, [&](milliseconds d) { now += d; }};
    std::vector<milliseconds> tries;
    int result = shell::retry_while_busy(
        [&] {
            tries.push_back(duration_cast<milliseconds>(now - t0));
            return ETXTBSY;
        },
        clock);
    EXPECT_EQ(result, ETXTBSY);
    // 30000 ms in steps of 50 ms give 600 waits, and the try at time 0 makes 601. The last try
    // falls exactly on the limit.
    ASSERT_EQ(tries.size(), 601u);
    EXPECT_EQ(tries.front(), 0ms);
    EXPECT_EQ(tries[1], 50ms);
    EXPECT_EQ(tries.back(), 30000ms);

    tries.clear();
    now = t0;
    EXPECT_EQ(shell::retry_while_busy(
                  [&] {
                      tries.push_back(duration_cast<milliseconds>(now - t0));
                      // The size is read after the push, so the first and second tries report busy
                      // and the third succeeds, at 100 ms.
                      return tries.size() < 3 ? EBUSY : 0;
                  },
                  clock),
              0);
    EXPECT_EQ(tries, (std::vector<milliseconds>{0ms, 50ms, 100ms}));

    tries.clear();
    EXPECT_EQ(shell::retry_while_busy(
                  [&] {
                      // The clock is not set back here, so a fixed 0 is stored; only the number of
                      // tries matters.
                      tries.push_back(0ms);
                      return EACCES;
                  },
                  clock),
              EACCES);
    EXPECT_EQ(tries.size(), 1u) << "only a busy file is waited for";
}

TEST_F(HandoverTest, TheLoginTravelsThroughThePipeAndNeverOnTheCommandLine) {
    // The shell stands in for the started program. It reads the login from the descriptor named in
    // QZ_LOGIN_FD with zeros turned into line ends, and creates "done" last, so the other files
    // are complete once that exists.
    const std::string script =
        "tr '\\000' '\\n' <&\"$QZ_LOGIN_FD\" > login; printf '%s ' \"$@\" > args; "
        "pwd > folder; touch done";
    ASSERT_EQ(shell::start_program("/bin/sh",
                                   {"-c", script, "sh", "-r", "x", "_AutoLogin", "h", "1", "d",
                                    "zhangsan", "0123abcd"},
                                   dir + "/"),
              0);
    // Waits at most 500 times 10 ms, that is five seconds; on a timeout the comparisons below
    // fail.
    for (int i = 0; i < 500 && !fs::exists(dir + "/done"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(dir + "/login"), "zhangsan\n0123abcd\n");
    // The user and the password are replaced by "-" on the command line, which keeps the number
    // and order of the tokens.
    EXPECT_EQ(read_file(dir + "/args"), "-r x _AutoLogin h 1 d - - ");
    // The path is made canonical because the shell may print the folder with symbolic links
    // resolved.
    EXPECT_EQ(read_file(dir + "/folder"), fs::canonical(dir).string() + "\n");

    // The receiving half.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Nine bytes for each text including its zero make 18. The literal is split because "\0"
    // directly followed by "01" would be read as one octal escape.
    ASSERT_EQ(::write(fds[1],
                      "zhangsan\0"
                      "0123abcd\0",
                      18),
              18);
    ::close(fds[1]);
    ::setenv("QZ_LOGIN_FD", std::to_string(fds[0]).c_str(), 1);
    std::vector<std::string> t{"-r", "x", "_AutoLogin", "h", "1", "d", "-", "-"};
    EXPECT_EQ(shell::tokens_with_credentials(t), 0u) << "nothing secret to wipe";
    shell::take_handed_login(t);
    EXPECT_EQ(t, (std::vector<std::string>{"-r", "x", "_AutoLogin", "h", "1", "d", "zhangsan",
                                           "0123abcd"}));
    // The variable is removed so that programs started later do not inherit the number of a closed
    // descriptor.
    EXPECT_EQ(std::getenv("QZ_LOGIN_FD"), nullptr);
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the pipe is closed";
    // All eight tokens are counted now that the real login is in place, while the same list gave 0
    // with its placeholders.
    EXPECT_EQ(shell::tokens_with_credentials(t), 8u);

    // Without the pipe the tokens stand as given.
    std::vector<std::string> plain{"_AutoLogin", "h", "1", "d", "-", "-"};
    // The call above removed QZ_LOGIN_FD, so there is no pipe to read and "-" is kept as it
    // stands.
    shell::take_handed_login(plain);
    EXPECT_EQ(plain[4], "-");
}

// Slot 21 as it runs, noting the kinds it was asked for.
std::vector<int16_t> admin_kinds;
qz_admin_kind_fn real_admin_kind = nullptr;
int32_t noting_admin_kind(int16_t kind) {
    admin_kinds.push_back(kind);
    return real_admin_kind(kind);
}

TEST_F(SelfUpdateTest, TheRootAdministratorStoresThisProgramAsTheNextVersion) {
    log_in("admin");
    admin_kinds.clear();
    real_admin_kind = shell::service<qz_admin_kind_fn>(QZ_SLOT_ADMIN_KIND);
    wsclient::set_service(QZ_SLOT_ADMIN_KIND, reinterpret_cast<void*>(noting_admin_kind));
    const int32_t previous = store("the previous client");
    ASSERT_GT(previous, 0);
    config().set("appfid", std::to_string(previous));
    config().set("appname", "qzclient");
    write_file(dir + "/qzclient", signed_program("this client"));
    auto version_rows = [&] {
        return server_rows(
            "select v from sys_config where k in ('appversion', 'appfid') order by k");
    };
    auto files = [&] { return server_rows("select id from SYS_UPFILE order by id"); };

    // Spaces are no parent division; the server's "75" equals ours, so it asks; Cancel
    // changes nothing.
    config().set("parentdiv", "   ");
    prompts.answer_next(platform::Answer::cancel);
    const auto versions_before = version_rows();
    const auto files_before = files();
    auto u = updater();
    EXPECT_EQ(u.upload_client(), -1);
    ASSERT_EQ(prompts.boxes().size(), 1u);
    const auto question = prompts.boxes()[0];
    EXPECT_EQ(question.text, gbk("服务器上的主程序比本地的版本更新，是否继续更新?"));
    EXPECT_EQ(question.caption, gbk("警告"));
    EXPECT_EQ(question.buttons, platform::Buttons::ok_cancel);
    EXPECT_EQ(question.default_answer, platform::Answer::cancel);
    EXPECT_EQ(version_rows(), versions_before);
    EXPECT_EQ(files(), files_before);
    EXPECT_TRUE(admin_kinds.empty());

    prompts.answer_next(platform::Answer::ok);
    EXPECT_EQ(u.upload_client(), -1);
    auto stored =
        server_rows("select id, filename from SYS_UPFILE where id > " + std::to_string(previous));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][1], "qzclient");
    EXPECT_EQ(version_rows(), (std::vector<std::vector<std::string>>{{stored[0][0]}, {"75"}}));
    EXPECT_TRUE(
        server_rows("select id from SYS_UPFILE where id = " + std::to_string(previous)).empty())
        << "the previous program is deleted";
    EXPECT_EQ(read_file(peer->data() / "files" / stored[0][0]), signed_program("this client"));
    EXPECT_EQ(box_texts().back(), "更新主程序成功！");
    EXPECT_EQ(prompts.boxes().back().icon, platform::Icon::information);
    EXPECT_EQ(admin_kinds, std::vector<int16_t>{2}) << "the other users are sent away last";
    wsclient::set_service(QZ_SLOT_ADMIN_KIND, reinterpret_cast<void*>(real_admin_kind));
}

TEST_F(SelfUpdateTest, AnUploadIsRefusedBelowTheRootForUnsignedProgramsAndUndoneWhenRefused) {
    config().set("appname", "qzclient");
    write_file(dir + "/qzclient", signed_program("this client"));
    auto files = [&] { return server_rows("select id from SYS_UPFILE order by id"); };
    auto version = [&] { return server_rows("select v from sys_config where k = 'appversion'"); };

    // Below the root: refused before anything goes.
    log_in("admin");
    // The spaces around the number do not make it empty, in contrast to the value of spaces alone
    // in the test above.
    config().set("parentdiv", " 110000 ");
    auto before = files();
    auto u = updater();
    EXPECT_EQ(u.upload_client(), -1);
    EXPECT_EQ(box_texts(), std::vector<std::string>{"非根服务器不能上传主程序！"});

    // An unsigned program would stop every client.
    config().set("parentdiv", "");
    config().set("appversion", "74");  // ours is newer: no question
    write_file(dir + "/qzclient", "unsigned client");
    // The unsigned program is turned away before the upload, which is why the file list is still
    // the one taken at the start.
    EXPECT_EQ(u.upload_client(), -1);
    EXPECT_EQ(box_texts().back(), "本地主程序没有有效的签名，不能上传！");
    EXPECT_EQ(files(), before);

    // A user who may not write the version entry: the uploaded file goes again.
    write_file(dir + "/qzclient", signed_program("this client"));
    log_in("zhangsan");
    config().set("parentdiv", "");
    config().set("appversion", "74");
    // The list is taken again because it has to be compared with the state just before this
    // attempt.
    before = files();
    EXPECT_EQ(u.upload_client(), -1);
    EXPECT_EQ(box_texts().back(), "更新主程序版本号失败！");
    // The upload itself succeeds for this user and only the version entry is refused, so an
    // unchanged list means the new file was deleted again.
    EXPECT_EQ(files(), before);
    EXPECT_EQ(version(), (std::vector<std::vector<std::string>>{{"75"}}));
}

TEST_F(SelfUpdateTest, TheAboutLineShowsTheDatabaseAndClientVersions) {
    log_in("zhangsan");
    // The client's part comes from client_version(), so the expectation follows a new client
    // version by itself, while the rest of the line is fixed text.
    EXPECT_EQ(shell::about_version_text(), gbk("飞梭平台标准版本3.1.") + shell::client_version());
}

}  // namespace
