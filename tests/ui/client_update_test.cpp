// The whole update with the real programs against a real work server: the next build
// (another version text) uploads itself as the root administrator; a client of this build
// then finds it, and after the three processes of the hand-over the next build runs, logged
// in, with the downloaded copy gone. No process ever shows a credential on its command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "peers.h"
#include "platform/qt/instance_lock.h"
#include "shell/update/self_update.h"
#include "wsclient/crypto.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string link_of(const std::string& p) {
    std::error_code ec;
    auto target = fs::read_symlink(p, ec);
    return ec ? std::string() : target.string();
}

struct Process {
    std::string exe;
    std::string cmdline;  // NULs as spaces
};

// A /proc file of a process that may end while it is read: what could be read.
std::string read_proc(const fs::path& p) {
    std::string out;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// Every process this user can read now.
std::map<pid_t, Process> processes() {
    std::map<pid_t, Process> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& e = *it;
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = read_proc(e.path() / "cmdline");
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        out[static_cast<pid_t>(std::stoi(name))] = {link_of(e.path() / "exe"), cmd};
    }
    return out;
}

// A program folder of its own, in which the clients run offscreen.
struct ProgramFolder {
    explicit ProgramFolder(const char* tag) {
        std::string t = std::string("/tmp/qzupd-") + tag + ".XXXXXX";
        path = ::mkdtemp(t.data());
        fs::create_directories(path / "run");
        fs::permissions(path / "run", fs::perms::owner_all);
    }
    ~ProgramFolder() { fs::remove_all(path); }
    // The environment the next started client inherits.
    void enter() const {
        ::setenv("QZ_APPDIR", path.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (path / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (path / "run").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    void install(const fs::path& program) const {
        fs::copy_file(program, path / "qzclient");
        fs::permissions(path / "qzclient", fs::perms(0755));
    }
    // Starts the installed client logging in as a (the login through the pipe), with more
    // tokens after the login's; its process id.
    pid_t start(const qztest::Peer& peer, const qztest::DemoAccount& a,
                std::vector<std::string> more = {}) const {
        enter();
        std::vector<std::string> args{
            "_AutoLogin", peer.host(), std::to_string(peer.port()),
            a.division,   a.user_code, wsclient::stored_password_form(a.password)};
        args.insert(args.end(), more.begin(), more.end());
        pid_t pid = -1;
        EXPECT_EQ(
            shell::start_program((path / "qzclient").string(), args, path.string() + "/", &pid), 0);
        return pid;
    }
    fs::path path;
};

// Waits for pid (a child or, as the subreaper, any descendant); its exit status or -1.
int wait_exit(pid_t pid, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(ClientUpdate, TheNextBuildUploadedByTheRootAdministratorReplacesARunningClient) {
    // Orphans of the hand-over come back to this process, which can then wait for them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto peer = qztest::Peer::start();
    const auto& admin = peer->account("admin");
    const auto& user = peer->account("zhangsan");
    auto server_config = [&] {
        auto rows = qztest::work_db_rows(
            peer->data(), "select k, v from sys_config where k in ('appversion', 'appfid')");
        std::map<std::string, std::string> out;
        for (const auto& r : rows) out[r[0]] = r[1];
        return out;
    };

    ProgramFolder uploader("up");
    ProgramFolder installed("inst");
    const std::vector<std::string> folders{uploader.path.string() + "/",
                                           installed.path.string() + "/"};

    // Watches every process while the programs run: no password anywhere, and no user
    // code on the command line of any of our clients.
    const std::vector<std::string> secrets{
        wsclient::stored_password_form(admin.password), admin.password,
        wsclient::stored_password_form(user.password), user.password};
    std::atomic<bool> watching{true};
    std::vector<std::string> shown;
    std::set<pid_t> clients_seen;
    std::thread watcher([&] {
        while (watching) {
            for (const auto& [pid, p] : processes()) {
                for (const auto& s : secrets)
                    if (p.cmdline.find(s) != std::string::npos) shown.push_back(p.cmdline);
                // The downloaded copy runs from the sealed bytes that passed the check.
                bool ours = p.exe.starts_with("/memfd:qzupdate-");
                for (const auto& f : folders) ours = ours || p.exe.starts_with(f);
                if (!ours) continue;
                clients_seen.insert(pid);
                for (const char* code : {"admin", "zhangsan"})
                    if (p.cmdline.find(code) != std::string::npos) shown.push_back(p.cmdline);
            }
            std::this_thread::sleep_for(2ms);
        }
    });

    // The next build stores itself as the client version.
    uploader.install(QZ_CLIENT_NEXT);
    pid_t up = uploader.start(*peer, admin, {"_UpLoadApp"});
    // It shows "更新主程序成功！" once the entry is written; the quit signal ends the box.
    EXPECT_TRUE(wait_for([&] { return server_config()["appversion"] == "76"; }, 60s));
    ::kill(up, SIGTERM);
    EXPECT_EQ(wait_exit(up, 30s), 0) << "start-up ended after the upload";
    const std::string fid = server_config()["appfid"];
    ASSERT_NE(fid, "0");
    EXPECT_EQ(read_file(peer->data() / "files" / fid), read_file(QZ_CLIENT_NEXT));

    // A client of this build (version 75) logs in and is replaced.
    installed.install(QZ_CLIENT);
    pid_t first = installed.start(*peer, user);
    EXPECT_EQ(wait_exit(first, 60s), 0) << "the old client ends once it started the copy";

    // The program that runs in the end is the installed file, now the next build.
    const std::string installed_file = (installed.path / "qzclient").string();
    platform::qt::InstanceLock lock((installed.path / "run" / "qzclient-main.lock").string());
    EXPECT_TRUE(wait_for([&] { return lock.held_elsewhere(); }, 60s))
        << "a client opened its main window after logging in";
    pid_t last = -1;
    for (const auto& [pid, p] : processes())
        if (p.exe == installed_file) last = pid;
    ASSERT_NE(last, -1);
    EXPECT_EQ(read_file(installed_file), read_file(QZ_CLIENT_NEXT));
    struct stat st {};
    ASSERT_EQ(::stat(installed_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "the installed program keeps its mode";
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(installed.path))
        if (e.path().filename().string().find("qzupdate-") != std::string::npos)
            copies.push_back(e.path().filename().string());
    EXPECT_EQ(copies, std::vector<std::string>{}) << "the downloaded copy is gone";

    // A normal quit ends with the version text read as hexadecimal: 0x76 is the next build.
    ::kill(last, SIGTERM);
    EXPECT_EQ(wait_exit(last, 30s), 0x76);
    // The copy, an orphan of this process by now.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }

    watching = false;
    watcher.join();
    EXPECT_EQ(shown, std::vector<std::string>{});
    EXPECT_GE(clients_seen.size(), 4u) << "the uploader, the old client, the copy, the new one";
}

}  // namespace
