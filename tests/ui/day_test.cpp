// A day in the life: two people at two clients, each a real client process with its own
// program folder, on two work servers and the group server. The clients are driven the way
// their users would drive them (tests/ui/day_client.cpp); a picture of both screens is taken
// at every step into the build's screenshots/day/, with a page that shows them in order.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cli_run.h"
#include "peers.h"
#include "temp_folder_env.h"

// Runs one scripted day against real client processes: the test writes tab-separated command lines
// to a client's standard input and blocks until its answer comes back. Client owns a process and
// its pipes, while the fixture starts the servers, writes each program folder and collects the
// pictures. Control stays in the test, so every step finds the state the earlier ones left:
// friends are added before the chat, and the group exists before its messages and shared file.
// What a screen can't prove is checked in the servers' databases or by comparing file digests.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// SetUp empties this folder on each run, so keep nothing else in it.
const fs::path shots = fs::path(QZ_SCREENSHOT_DIR) / "day";

// One client process: commands go in on its standard input, answers come back on its
// standard output; what it logs goes to a file of its folder.
class Client {
  public:
    // Only stores its values. start() launches the process, and may be called again after
    // wait_exit(): the folder stays, so settings the client saved there carry over to its next
    // run.
    Client(const std::string& name, fs::path folder, QString owner)
        : name_(name), folder_(std::move(folder)), owner_(std::move(owner)) {}
    // A client left over from a failed test is killed and reaped. The check on pid_ matters:
    // kill() with -1 would signal every process the user is allowed to signal.
    ~Client() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_pipes();
    }

    // A failed ASSERT leaves only this function, not the test, so callers check HasFatalFailure()
    // right after it.
    void start() {
        int in[2], out[2];
        // Close-on-exec keeps the pipe ends made here out of both clients. The child still gets
        // its own two, because dup2 clears the flag on descriptors 0 and 1.
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string log = (folder_ / "client.log").string();
        // Opened for appending, so a second start adds to the log of the first.
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        // The inherited environment is copied without the variables that are set again below, and
        // without a password or session bus from the tester's shell. A match is emptied and then
        // skipped, which avoids two entries with the same name.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            for (const char* drop :
                 {"QZ_APPDIR=", "QZ_PASSWORD=", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=",
                  "DBUS_SESSION_BUS_ADDRESS=", "QT_QPA_PLATFORM="})
                if (v.rfind(drop, 0) == 0) v.clear();
            if (!v.empty()) env.push_back(v);
        }
        // Separate runtime and configuration folders keep the two clients apart although they run
        // on one machine as one user.
        env.push_back("QZ_APPDIR=" + folder_.string() + "/");
        env.push_back("XDG_RUNTIME_DIR=" + (folder_ / "run").string());
        env.push_back("XDG_CONFIG_HOME=" + (folder_ / "config").string());
        env.push_back("QT_QPA_PLATFORM=offscreen");
        // These pointers lead into the strings of env, so env must not change from here until the
        // spawn. The list ends with a null pointer.
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string program = DAY_CLIENT;
        char* argv[] = {program.data(), nullptr};
        // posix_spawn returns the error number itself instead of setting errno, hence the
        // comparison with 0.
        ASSERT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
        // After this the parent closes the child's ends of both pipes. If it kept out[1] open,
        // reading from_ would never reach end of file and wait_exit() could not see the client
        // finish.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        // Text left from an earlier run of the process must not pass for the answer to the first
        // new command.
        buffer_.clear();
    }

    // Sends one command and waits for its answer: what it found ("ok TEXT" gives TEXT).
    std::string run(const std::vector<std::string>& words, int seconds = 30) {
        // Tabs separate the words, so a word may hold spaces but no tab or newline: {"has_group",
        // "A B"} is sent as "has_group\tA B\n".
        std::string line;
        for (const auto& w : words) line += (line.empty() ? "" : "\t") + w;
        line += "\n";
        EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        std::string answer = next_line(seconds);
        // The text starts after "ok ", at index 3: "ok role 2" gives "role 2", and a bare "ok"
        // gives an empty string.
        if (answer.rfind("ok", 0) == 0) return answer.size() > 3 ? answer.substr(3) : "";
        // The failure is not fatal, so the day goes on. The angle brackets keep the returned text
        // from being taken for a real answer in later comparisons.
        ADD_FAILURE() << name_ << " " << words[0] << ": " << answer << "\n" << log_tail();
        return "<" + answer + ">";
    }
    // For commands such as quit that are followed by wait_exit() instead of an answer.
    void send(const std::string& command) {
        std::string line = command + "\n";
        EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // Waits for the process to end; its exit status (-1 when it did not end in time).
    int wait_exit(int seconds = 30) {
        // One deadline covers both waiting for end of file and reaping the process.
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        // Its standard output closes as it ends.
        while (Clock::now() < deadline) {
            // Reading on also drains the pipe, so a client that still writes while it ends doesn't
            // block on a full one. Late answers are dropped.
            std::string line = next_line(1);
            if (line == "<eof>") break;
        }
        int status = 0;
        // Output can close shortly before the process can be reaped, so waitpid is polled. On a
        // timeout pid_ is kept, which leaves the destructor able to kill the process.
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (Clock::now() >= deadline) return -1;
            // Polling no descriptors is simply a pause of 20 ms.
            struct pollfd none {};
            ::poll(&none, 0, 20);
        }
        pid_ = -1;
        close_pipes();
        // Death by a signal is reported as shells do it, 128 plus its number: SIGKILL (9) gives
        // 137, which can't be confused with the 117 expected of a normal end.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // True from start() until wait_exit() has reaped the process, even if it has already ended by
    // itself in between.
    bool running() const { return pid_ > 0; }
    std::string log_tail() const {
        std::string all = qztest::slurp(folder_ / "client.log");
        return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
    }
    const fs::path& folder() const { return folder_; }
    const QString& owner() const { return owner_; }

  private:
    // The next "@@ " line; "<timeout>" or "<eof>" otherwise.
    std::string next_line(int seconds) {
        // Fixed once, so lines that are skipped don't extend the wait.
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            // One read may bring several lines or part of one, so whole lines are used up before
            // more is read. With "noise\n@@ ok\n@@ o" in the buffer, "noise" is dropped, "ok" is
            // returned and "@@ o" waits for its remainder.
            for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (line.rfind("@@ ", 0) == 0) return line.substr(3);
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return "<timeout>";
            struct pollfd p {
                from_, POLLIN, 0
            };
            // A timeout or an interrupted poll goes back to the top, where the time left decides.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(from_, chunk, sizeof chunk);
            // A failed read counts as the end too.
            if (n <= 0) return "<eof>";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Resetting both to -1 makes a second call harmless: wait_exit() and then the destructor both
    // come here.
    void close_pipes() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        to_ = from_ = -1;
    }

    std::string name_;
    fs::path folder_;
    QString owner_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
};

std::string md5_of(const fs::path& p) {
    QFile f(QString::fromStdString(p.string()));
    // The path is part of the text, so two different unreadable files don't compare as equal.
    if (!f.open(QIODevice::ReadOnly)) return "<unreadable " + p.string() + ">";
    QCryptographicHash h(QCryptographicHash::Md5);
    h.addData(&f);
    return h.result().toHex().toStdString();
}

// Relative path to digest, for every file below folder.
std::map<std::string, std::string> digests(const fs::path& folder) {
    // Relative keys let two trees in different places compare equal when names, nesting and
    // contents match. Empty folders leave no entry.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = md5_of(e.path());
    return out;
}

void write_bytes(const fs::path& p, size_t size, int seed) {
    fs::create_directories(p.parent_path());
    std::string bytes(size, '\0');
    // Repeatable contents that differ by seed. The i / 253 term keeps the pattern from repeating
    // every 256 bytes: with seed 7, byte 253 is 1771 + 1 = 1772, stored as 236.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * seed + i / 253);
    std::ofstream(p, std::ios::binary) << bytes;
}

class DayInTheLife : public testsupport::TempFolderEnv {
  protected:
    void SetUp() override {
        // The base comes first, and the network before the group server that is started on it.
        TempFolderEnv::SetUp();
        net = qztest::start_network();
        group = qztest::start_group_server(net);
        fs::remove_all(shots);
        fs::create_directories(shots);
    }
    void TearDown() override {
        // The clients go first so that their logs are finished when copied, and the base's
        // TearDown comes last because those logs lie under dir. After a failed test the page still
        // shows the steps reached.
        a.reset();
        b.reset();
        write_page();
        // What the clients logged, beside the pictures.
        for (const char* name : {"zhangsan", "lisi"})
            if (fs::exists(fs::path(dir) / name / "client.log"))
                fs::copy_file(fs::path(dir) / name / "client.log",
                              shots / (std::string(name) + "-client.log"),
                              fs::copy_options::overwrite_existing);
        TempFolderEnv::TearDown();
    }

    // A program folder as the demo makes one: the directory, both work servers, the user's
    // own server and division chosen, and the group server's key blob.
    std::unique_ptr<Client> client(const std::string& name, const qztest::Peer& own,
                                   const qztest::DemoAccount& user) {
        const fs::path folder = fs::path(dir) / name;
        fs::create_directories(folder / "resources" / "binary");
        fs::create_directories(folder / "run");
        // A runtime directory is expected to be accessible to its owner alone.
        fs::permissions(folder / "run", fs::perms::owner_all);
        fs::copy_file(group->data() / "292", folder / "resources" / "binary" / "292");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // any client starts. The two clients' files differ only in the ip, port and div under
        // [ServerInfo].
        std::ofstream(folder / "conf.ini")
            << "[SyncServer]\nip=" << net.sync->host() << "\nport=" << net.sync->port()
            << "\n[ServerInfo]\nsernum=2\nip=" << own.host() << "\nport=" << own.port()
            << "\ndiv=" << user.division
            << "\n[WorkServer0]\nid=1\nname=demo-1\nip=" << net.work1->host()
            << "\nport=" << net.work1->port()
            << "\n[WorkServer1]\nid=2\nname=demo-2\nip=" << net.work2->host()
            << "\nport=" << net.work2->port() << "\n";
        return std::make_unique<Client>(
            name, folder,
            QStringLiteral("%1 (%2, server %3)")
                .arg(QString::fromStdString(user.user_name), QString::fromStdString(user.user_code))
                .arg(user.server_id));
    }

    // The picture of the step: zhangsan's screen above lisi's, each under its owner's name.
    void step(const std::string& name) {
        std::vector<std::pair<QString, QImage>> parts;
        for (Client* c : {a.get(), b.get()}) {
            // A client not yet started, or already reaped, is left out of the picture.
            if (!c || !c->running()) continue;
            const fs::path part = c->folder() / "shot.png";
            // Without this, a failed shot would show the previous step's picture. With it, the
            // image is null and save_picture() reports it.
            fs::remove(part);
            c->run({"shot", part.string()});
            parts.emplace_back(c->owner(), QImage(QString::fromStdString(part.string())));
        }
        save_picture(name, parts);
    }
    // A picture a client took itself, while its modal window was up.
    void step(const std::string& name, const Client& c, const fs::path& taken) {
        // Asks the client nothing: the file was written during an earlier command.
        save_picture(name, {{c.owner(), QImage(QString::fromStdString(taken.string()))}});
    }
    void save_picture(const std::string& name,
                      const std::vector<std::pair<QString, QImage>>& parts) {
        char number[16];
        // Numbered from the steps saved so far, so the files sort in order: the first is
        // "01-lisi-yesterday-login-dialog.png". write_page() counts the same way.
        std::snprintf(number, sizeof number, "%02d", static_cast<int>(steps.size()) + 1);
        const std::string file = std::string(number) + "-" + name + ".png";
        constexpr int label = 28;
        // As wide as the widest image, and as high as all images with a 28 pixel label each: two
        // of 800x600 give 800x1256. The minimum of 1 each way avoids an empty image, which can't
        // be painted on.
        int width = 1, height = 0;
        for (const auto& [who, image] : parts) {
            EXPECT_FALSE(image.isNull()) << name;
            width = std::max(width, image.width());
            height += label + image.height();
        }
        QImage all(width, std::max(height, 1), QImage::Format_RGB32);
        all.fill(QColor(0x30, 0x30, 0x30));
        QPainter painter(&all);
        painter.setPen(Qt::white);
        QFont font = painter.font();
        font.setPixelSize(16);
        painter.setFont(font);
        int y = 0;
        for (const auto& [who, image] : parts) {
            painter.drawText(QRect(8, y, width - 16, label), Qt::AlignLeft | Qt::AlignVCenter, who);
            painter.drawImage(0, y + label, image);
            y += label + image.height();
        }
        // Painting must be finished before the image is saved.
        painter.end();
        EXPECT_TRUE(all.save(QString::fromStdString((shots / file).string()))) << file;
        steps.push_back({name, file});
    }
    void write_page() {
        std::ofstream html(shots / "index.html");
        html << "<!DOCTYPE html>\n<html lang=\"zh\"><head><meta charset=\"utf-8\">"
                "<title>A day in the life</title><style>body{font-family:sans-serif}"
                "div{overflow-x:auto}img{border:1px solid #888}</style></head><body>\n"
                "<h1>A day in the life: zhangsan of server 1 and lisi of server 2</h1>\n";
        // Step names go into the page and the file names as they stand, so keep them to letters,
        // digits and hyphens.
        for (size_t i = 0; i < steps.size(); ++i)
            html << "<h2>" << i + 1 << ". " << steps[i].first << "</h2>\n<div><img src=\""
                 << steps[i].second << "\" alt=\"" << steps[i].first << "\"></div>\n";
        html << "</body></html>\n";
    }
    // Members are destroyed in reverse order, so the network declared first outlives the group
    // server and the clients.
    qztest::Network net;
    std::unique_ptr<qztest::Peer> group;
    std::unique_ptr<Client> a, b;
    std::vector<std::pair<std::string, std::string>> steps;
};

}  // namespace

TEST_F(DayInTheLife, TwoPeopleChatShareAndWorkTogetherThroughTheirClients) {
    const auto& zhang = net.work1->account("zhangsan");
    const auto& li = net.work2->account("lisi");
    const std::string zhang_name = zhang.user_name, li_name = li.user_name;
    a = client("zhangsan", *net.work1, zhang);
    b = client("lisi", *net.work2, li);

    // Yesterday lisi logged in with 记住密码 and 自动登录 ticked, and quit.
    b->start();
    ASSERT_FALSE(HasFatalFailure());
    // This login is what lets lisi's client get in without a dialog later: the settings stay in
    // the folder that the next start() uses.
    b->run({"login", "1", li.user_code, li.password, "1", (b->folder() / "dialog.png").string()});
    step("lisi-yesterday-login-dialog", *b, b->folder() / "dialog.png");
    b->send("quit");
    // The old process must be reaped before b starts again, since start() overwrites pid_ and the
    // pipes.
    ASSERT_EQ(b->wait_exit(), 117) << b->log_tail();

    // Morning: zhangsan types his password into the dialog; lisi's client logs in by itself.
    a->start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string morning = a->run({"login", "0", zhang.user_code, zhang.password, "0",
                                        (a->folder() / "dialog.png").string()});
    // Position 0 means the answer begins with the user's name. The dialog count tells a typed
    // login (1) from the automatic one below (0).
    EXPECT_EQ(morning.find(zhang_name), 0u) << morning;
    EXPECT_NE(morning.find("dialogs 1"), std::string::npos) << morning;
    step("zhangsan-login-dialog", *a, a->folder() / "dialog.png");
    b->start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string automatic = b->run({"ready"});
    EXPECT_EQ(automatic.find(li_name), 0u) << automatic;
    EXPECT_NE(automatic.find("dialogs 0"), std::string::npos)
        << "logged in with the remembered password, no dialog: " << automatic;
    step("both-logged-in");

    // They add each other through the user picker, across the two servers.
    a->run({"add_friend", li.user_code, "2", li_name, (a->folder() / "picker.png").string()});
    step("zhangsan-finds-lisi-in-the-user-picker", *a, a->folder() / "picker.png");
    b->run({"add_friend", zhang.user_code, "1", zhang_name});
    // Each is the other's friend in the own server's store, across the servers.
    const auto id_of = [](const qztest::Peer& p, const qztest::DemoAccount& u) {
        // The id is looked up in the given server's own database. If the account is missing, at(0)
        // throws instead of letting a wrong id through.
        return qztest::work_db_rows(p.data(), "select user_id from qz_account where user_code = '" +
                                                  u.user_code + "' and div = '" + u.division + "'")
            .at(0)
            .at(0);
    };
    const auto friends_of = [&](const qztest::Peer& p, const qztest::DemoAccount& u) {
        return qztest::work_db_rows(p.data(),
                                    "select friend_server_id, friend_div_id, friend_user_id from "
                                    "t_friend where user_id = " +
                                        id_of(p, u) + " and div_id = '" + u.division + "'");
    };
    // Exactly one row is expected, holding the friend's server, division and id on that other
    // server, so a missing or doubled friendship fails.
    EXPECT_EQ(friends_of(*net.work1, zhang),
              (std::vector<std::vector<std::string>>{{"2", li.division, id_of(*net.work2, li)}}));
    EXPECT_EQ(
        friends_of(*net.work2, li),
        (std::vector<std::vector<std::string>>{{"1", zhang.division, id_of(*net.work1, zhang)}}));
    step("friends-added");

    // A message with a picture inside.
    a->run({"chat", li_name, "早上好，预算表在这里"});
    // Checked at the receiving client. The same text is looked up again in the history step.
    EXPECT_EQ(b->run({"has_message", zhang_name, "早上好，预算表在这里"}), "images 1");
    step("chat-with-a-picture");

    // A file and a folder offered; lisi fetches both, each byte as it was sent.
    const fs::path src = fs::path(dir) / "src";
    // Different sizes and seeds make a mix-up of files show in the digests, and the inner folder
    // checks that nesting survives the transfer.
    write_bytes(src / "预算表.xls", 300000, 7);
    write_bytes(src / "凭证" / "一月.txt", 5000, 11);
    write_bytes(src / "凭证" / "二月" / "附件.bin", 70000, 13);
    a->run({"offer", li_name, (src / "预算表.xls").string(), "预算表.xls"});
    a->run({"offer", li_name, (src / "凭证").string(), "凭证"});
    const fs::path inbox = fs::path(dir) / "lisi-inbox";
    fs::create_directories(inbox);
    b->run({"fetch", zhang_name, inbox.string(), "2"});
    EXPECT_EQ(md5_of(inbox / "预算表.xls"), md5_of(src / "预算表.xls"));
    EXPECT_EQ(digests(inbox / "凭证"), digests(src / "凭证"));
    // Two empty trees would also compare equal, so the count proves that both files arrived.
    EXPECT_EQ(digests(inbox / "凭证").size(), 2u);
    step("file-and-folder-fetched");

    // A group of the two.
    a->run({"new_group", "预算科"});
    const std::string members =
        a->run({"add_member", "预算科", li.user_code, "2", (a->folder() / "picker.png").string()});
    step("lisi-picked-as-a-member", *a, a->folder() / "picker.png");
    // Members are listed as user code and server number joined by a colon, which shows that lisi
    // was added from server 2.
    EXPECT_NE(members.find(zhang.user_code + ":1"), std::string::npos) << members;
    EXPECT_NE(members.find(li.user_code + ":2"), std::string::npos) << members;
    EXPECT_EQ(b->run({"has_group", "预算科"}), "role 2") << "lisi is a member";
    step("group-with-both-members");

    // Each message is confirmed at the other client before the next is sent, so both directions
    // are covered.
    a->run({"group_say", "预算科", "下午三点开会"});
    b->run({"group_has", "预算科", "下午三点开会"});
    b->run({"group_say", "预算科", "收到"});
    a->run({"group_has", "预算科", "收到"});
    step("group-chat");

    // zhangsan, who administers the group, shares a file with it; lisi downloads it.
    write_bytes(src / "会议纪要.doc", 120000, 5);
    a->run({"share", "预算科", (src / "会议纪要.doc").string(), "会议纪要.doc"});
    const fs::path downloads = fs::path(dir) / "lisi-downloads";
    fs::create_directories(downloads);
    b->run({"fetch_shared", "预算科", "会议纪要.doc", downloads.string()});
    EXPECT_EQ(md5_of(downloads / "会议纪要.doc"), md5_of(src / "会议纪要.doc"));
    step("group-file-shared-and-downloaded");

    // An application from the applications page.
    const std::string app = a->run({"open_app", "0"});
    EXPECT_EQ(app, "通讯录") << "the first of the demo's applications";
    step("application-opened");
    a->run({"close", app});

    // The conversation's history.
    const std::string history = a->run({"history", li_name, "早上好，预算表在这里"});
    EXPECT_FALSE(history.empty());
    step("history");
    a->run({"close", history});
    // One more round trip shows that the client still answers before its session is ended from
    // outside.
    a->run({"ready"});

    // The administrator ends zhangsan's session.
    const auto& admin = [&]() -> const qztest::DemoAccount& {
        // The lambda returns a reference and so needs a fallback; the ASSERT after it turns that
        // fallback into a failure.
        for (const auto& acc : net.work1->accounts())
            if (acc.user_code == "admin") return acc;
        return zhang;
    }();
    ASSERT_EQ(admin.user_code, "admin");
    fs::create_directories(fs::path(dir) / "cli");
    // The password travels in the environment, not among the arguments, and a separate QZ_APPDIR
    // keeps the tool out of both clients' folders.
    auto logout =
        qztest::run_program(QZCLI_PATH,
                            {"--server", net.work1->address(), "--div", admin.division, "--user",
                             admin.user_code, "logout", id_of(*net.work1, zhang)},
                            {"QZ_PASSWORD=" + admin.password, "QZ_APPDIR=" + dir + "/cli/"}, dir);
    ASSERT_EQ(logout.status, 0) << logout.err;
    const fs::path box = a->folder() / "box.png";
    // The picture is taken by this command while the box is up, because the client ends afterwards
    // and could not be asked for one.
    EXPECT_EQ(a->run({"expect_box", "强制注销", box.string()}),
              "您的此次登陆被强制注销，如有疑问请联系管理员！");
    step("forced-logout", *a, box);
    // No quit was sent: the client has to end by itself after the forced logout, with the same
    // status as an ordinary quit.
    const int ended = a->wait_exit();
    EXPECT_EQ(ended, 117) << a->log_tail();

    // zhangsan logs in again, then both quit for the day.
    a->start();
    ASSERT_FALSE(HasFatalFailure());
    a->run({"login", "0", zhang.user_code, zhang.password, "0",
            (a->folder() / "dialog.png").string()});
    // Both clients run again, so this picture shows two screens.
    step("logged-in-again");
    a->send("quit");
    EXPECT_EQ(a->wait_exit(), 117) << a->log_tail();
    b->send("quit");
    // Once both are reaped, TearDown finds no process left to kill.
    EXPECT_EQ(b->wait_exit(), 117) << b->log_tail();
}
