/*
 * Carries a program update through three processes and hands the login along. check_version
 * compares the server's version with this build, downloads and checks a new program, and starts a
 * sealed copy of it with "-u". That process, in handle_update_switches, writes its own image over
 * the installed file and starts the result with "-r"; the last process removes the named copy and
 * goes on to log in. handle_update_switches has to run before check_version, which reads the
 * after_handover_ flag it sets. start_program and take_handed_login are the two ends of one pipe
 * and must agree on its layout. upload_client is the separate path that puts a new program on the
 * server.
 */
#include "shell/update/self_update.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "codesign/publisher.h"
#include "platform/files.h"
#include "platform/prompts.h"
#include "platform/sealed.h"
#include "platform/text.h"
#include "shell/services.h"
#include "shell/session_start.h"
#include "wsclient/config_store.h"

extern char** environ;

namespace shell {
namespace {

constexpr const char* login_fd_variable = "QZ_LOGIN_FD";
// Must stay at 3 or above: take_handed_login refuses the standard streams' numbers.
constexpr int handed_fd = 3;
constexpr const char* copy_prefix = "qzupdate-";
// Shared by fresh_copy_name and update_copy_name; if the two disagreed, the "-r" process would
// refuse the name of a real copy.
constexpr size_t copy_suffix_length = 6;
constexpr const char* running_image = "/proc/self/exe";

void box(const char* text, const char* caption, platform::Icon icon = platform::Icon::error) {
    platform::prompts().message_box({platform::gbk(text), platform::gbk(caption), icon,
                                     platform::Buttons::ok, platform::Answer::ok});
}

void incomplete_configuration() {
    box("服务器配置不完整,请联系管理员！", "错误");
}

// The result ends in a slash, so callers append a file name directly: "/opt/app" gives
// "/opt/app/".
std::string program_folder() {
    std::string f = config_get("apppath").value_or("./");
    if (f.empty() || f.back() != '/') f += '/';
    return f;
}

std::string own_name() {
    return config_get("appname").value_or("");
}

// Errors that may pass once another process lets go of the file. Others, such as EACCES, end
// retry_while_busy at its first try.
bool busy(int e) {
    return e == EBUSY || e == ETXTBSY || e == EAGAIN;
}

// A new file's mode with execute bits wherever it may be read.
mode_t program_mode() {
    mode_t m = platform::default_file_mode();
    // Each read bit shifted right by two is the execute bit of the same class: 0640 gives 0440 >>
    // 2 = 0110, so 0750.
    return m | ((m & 0444) >> 2);
}

// The system call is evaluated as the argument, so errno is still its own when read here.
int error_or_zero(bool ok) {
    return ok ? 0 : errno;
}

// from's bytes become target: written beside it under a temporary name and renamed over it
// (a running program cannot be opened for writing; a rename replaces it whole). target keeps
// its mode; a new target gets the umask's mode with execute bits.
int replace_file(const std::string& from, const std::string& target) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st {};
    mode_t mode = program_mode();
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    // The temporary file lies in target's own folder, because rename cannot cross file systems.
    // Without a slash, rfind gives npos, npos + 1 wraps to 0, and the name is relative to the
    // current folder.
    std::string temp = target.substr(0, target.rfind('/') + 1) + ".qzupdate-XXXXXX";
    int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return e;
    }
    int e = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) e = errno;
            break;
        }
        // write may take fewer bytes than asked, so the rest of the block is offered again from
        // done onward.
        for (ssize_t done = 0; done < n && !e;) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0)
                e = errno;
            else
                done += w;
        }
        if (e) break;
    }
    // mkostemp creates the file readable by its owner only; the intended mode has to be on it
    // before the rename makes it visible as target.
    if (!e) e = error_or_zero(::fchmod(out, mode) == 0);
    // The bytes go to disk before the rename, so that a crash does not leave target's name on a
    // half-written program.
    if (!e) e = error_or_zero(::fsync(out) == 0);
    // close can report a late write error, which counts only when nothing failed earlier; the
    // first error is the one returned.
    if (::close(out) != 0 && !e) e = errno;
    ::close(in);
    if (!e) e = error_or_zero(::rename(temp.c_str(), target.c_str()) == 0);
    if (e) ::unlink(temp.c_str());
    return e;
}

// A file already gone counts as removed. That is the usual case for "-r", since check_version
// unlinks the download itself.
int remove_file(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

// A name for the download no file of folder has yet (the download itself never replaces).
std::string fresh_copy_name(const std::string& folder) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    // The bounds are inclusive: 36 characters and the closing zero make sizeof 37, so the last
    // index is 35.
    std::uniform_int_distribution<size_t> pick(0, sizeof letters - 2);
    for (;;) {
        std::string name = copy_prefix;
        for (size_t i = 0; i < copy_suffix_length; ++i) name += letters[pick(random)];
        struct stat st {};
        // A folder that cannot be looked into fails the download, which shows why.
        if (::lstat((folder + name).c_str(), &st) != 0) return name;
    }
}

// Index of the first "_AutoLogin" with all five values behind it, or t.size() when there is none.
// With "-u", a name and the group there are 8 tokens: i = 2 passes because 2 + 5 = 7 is below 8.
// Callers may therefore index at + 4 and at + 5 unchecked.
size_t auto_login_at(const std::vector<std::string>& t) {
    for (size_t i = 0; i + 5 < t.size(); ++i)
        if (t[i] == "_AutoLogin") return i;
    return t.size();
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

// Guards the deletion in handle_update_switches: a slash or dot cannot pass, so "-r" can only
// remove a file of this pattern in the program folder.
bool update_copy_name(const std::string& name) {
    std::string_view prefix = copy_prefix;
    if (name.size() != prefix.size() + copy_suffix_length || !name.starts_with(prefix))
        return false;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

int start_program(const std::string& program, std::vector<std::string> args,
                  const std::string& folder, pid_t* started) {
    std::string secret;
    if (size_t at = auto_login_at(args); at < args.size()) {
        // Both values end in a zero byte: "ab" and "xyz" make 7 bytes. Even two empty values make
        // 2, so a non-empty secret below means that a login group was found.
        secret = args[at + 4] + '\0' + args[at + 5] + '\0';
        args[at + 4] = args[at + 5] = "-";
        // Written whole before the start, so it must fit the pipe at once.
        if (secret.size() > PIPE_BUF) return E2BIG;
    }

    // An inherited variable is left out, so the child never sees a stale descriptor number next to
    // the one added below.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (!std::string_view(*e).starts_with(std::string(login_fd_variable) + "="))
            env.emplace_back(*e);

    posix_spawn_file_actions_t actions;
    if (int e = posix_spawn_file_actions_init(&actions)) return e;
    int read_end = -1;
    int e = 0;
    if (!secret.empty()) {
        // Both ends close on exec; only the duplicate made as handed_fd in the child survives into
        // the new program.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            e = errno;
        } else {
            read_end = fds[0];
            // dup2 onto itself would keep close-on-exec.
            if (read_end == handed_fd) {
                read_end = ::fcntl(fds[0], F_DUPFD_CLOEXEC, handed_fd + 1);
                ::close(fds[0]);
            }
            // Written before a reader exists, which works because the pipe buffers it. Closing the
            // write end afterwards lets the reader meet the end of the data.
            ssize_t n = read_end < 0 ? -1 : ::write(fds[1], secret.data(), secret.size());
            if (n != static_cast<ssize_t>(secret.size())) e = n < 0 ? errno : EIO;
            ::close(fds[1]);
            if (read_end < 0 && !e) e = errno;
        }
        if (!e) e = posix_spawn_file_actions_adddup2(&actions, read_end, handed_fd);
        env.push_back(std::string(login_fd_variable) + "=" + std::to_string(handed_fd));
    }
    std::fill(secret.begin(), secret.end(), '\0');
    // Changes the folder in the child only. It happens before the program is executed, so a
    // relative program path is looked up from folder.
    if (!e) e = posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    if (!e) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        pid_t pid;
        // posix_spawn returns its error number instead of setting errno, and pid is meaningful
        // only when it returns 0.
        e = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        if (!e && started) *started = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (read_end >= 0) ::close(read_end);
    return e;
}

void take_handed_login(std::vector<std::string>& tokens) {
    const char* value = std::getenv(login_fd_variable);
    if (!value) return;
    // Copied first, because unsetenv may invalidate the pointer getenv returned.
    std::string text = value;
    ::unsetenv(login_fd_variable);
    char* end = nullptr;
    long fd = std::strtol(text.c_str(), &end, 10);
    // The whole text must be a number: "3x" stops at the x and is refused, and so is "2", a
    // standard stream.
    if (text.empty() || *end || fd < 3 || fd > INT_MAX) return;
    struct stat st {};
    // Anything but a pipe is none of ours.
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    int f = static_cast<int>(fd);
    // All of it was written before this program started: what is not there now never comes.
    ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) | O_NONBLOCK);
    std::string bytes;
    char buf[PIPE_BUF + 1];
    for (;;) {
        ssize_t n = ::read(f, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Ends at the end of the data, on an error such as EAGAIN from an empty pipe, or once more
        // than start_program ever sends has arrived.
        if (n <= 0 || bytes.size() > PIPE_BUF) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(f);
    std::memset(buf, 0, sizeof buf);
    size_t first = bytes.find('\0');
    // Without a first zero byte the search is skipped, since npos + 1 would start it again at 0.
    size_t second = first == std::string::npos ? first : bytes.find('\0', first + 1);
    size_t at = auto_login_at(tokens);
    // Only the exact layout is accepted. "ab" and "xyz" give first = 2, second = 6 and size 7, so
    // the password is 6 - 2 - 1 = 3 bytes from index 3. Tokens that already carry real values
    // instead of "-" are left as they are.
    if (second != std::string::npos && second + 1 == bytes.size() && at < tokens.size() &&
        tokens[at + 4] == "-" && tokens[at + 5] == "-") {
        tokens[at + 4] = bytes.substr(0, first);
        tokens[at + 5] = bytes.substr(first + 1, second - first - 1);
    }
    std::fill(bytes.begin(), bytes.end(), '\0');
}

// Counts from the front up to the password: 6 for a bare login group, 8 when a switch and its file
// name precede it. A group further back gives 0.
size_t tokens_with_credentials(const std::vector<std::string>& t) {
    size_t count = 0;
    if (t.size() >= 6 && t[0] == "_AutoLogin")
        count = 6;
    else if (t.size() >= 8 && (t[0] == "-u" || t[0] == "-r") && t[2] == "_AutoLogin")
        count = 8;
    // The hand-over's own form shows nothing secret.
    if (count && t[count - 2] == "-" && t[count - 1] == "-") return 0;
    return count;
}

int retry_while_busy(const std::function<int()>& op, const RetryClock& clock) {
    auto start = clock.now();
    for (;;) {
        int e = op();
        // op runs at least once. The next pause is added before comparing, so no pause starts that
        // would pass the limit: at 29.95 s one more is made, at 29.96 s the last error is
        // returned.
        if (!busy(e) || clock.now() - start + busy_retry_interval > busy_retry_limit) return e;
        if (clock.sleep)
            clock.sleep(busy_retry_interval);
        else
            std::this_thread::sleep_for(busy_retry_interval);
    }
}

std::optional<std::string> about_version_text() {
    int32_t st = service<qz_prepare_fn>(QZ_SLOT_PREPARE)(
        "000", "0000", "", "select v from sys_config where k='dbversion'");
    if (st == -1) return std::nullopt;
    int32_t result = service<qz_execute_query_fn>(QZ_SLOT_EXECUTE_QUERY)(st);
    if (result == -1) return std::nullopt;
    int32_t rows = 0, columns = 0;
    service<qz_dimensions_fn>(QZ_SLOT_DIMENSIONS)(result, &rows, &columns);
    // Without a row there is no cell to ask for; v stays null and the caller gets no line.
    const char* v = rows > 0 ? service<qz_cell_text_fn>(QZ_SLOT_CELL_TEXT)(result, 0, 0) : nullptr;
    std::optional<std::string> line;
    // The text is copied into line before the result is released, so v is not used afterwards.
    if (v) line = platform::gbk("飞梭平台标准版本3.") + v + "." + client_version();
    service<qz_release_fn>(QZ_SLOT_RELEASE)(result);
    return line;
}

// The lambda is needed because start_program has a fourth parameter, and a default argument does
// not carry over into a Starter.
SelfUpdate::SelfUpdate(Starter starter, RetryClock clock)
    : starter_(starter ? std::move(starter)
                       : Starter([](const std::string& p, std::vector<std::string> a,
                                    const std::string& f) {
                             return start_program(p, std::move(a), f);
                         })),
      clock_(std::move(clock)) {}

int SelfUpdate::handle_update_switches(std::vector<std::string>& t) {
    // Only the first switch that has a name behind it is handled, since every branch below
    // returns. A switch as the last token is ignored and stays in t.
    for (size_t i = 0; i + 1 < t.size(); ++i) {
        if (t[i] != "-u" && t[i] != "-r") continue;
        const bool copy = t[i] == "-u";
        const std::string name = t[i + 1];
        t.erase(t.begin() + static_cast<ptrdiff_t>(i), t.begin() + static_cast<ptrdiff_t>(i) + 2);
        const std::string folder = program_folder();
        const std::string own = own_name();
        if (copy) {
            // This is the downloaded copy: it becomes the installed program.
            if (!platform::plain_file_name(name) || name == own) {
                box("升级参数无效！", "错误");
                return -1;
            }
            const std::string target = folder + name;
            // The running image is what the version check verified and started; the file
            // it came from may be gone or hold other bytes by now.
            if (retry_while_busy([&] { return replace_file(running_image, target); }, clock_)) {
                box("更新主程序文件失败！", "错误");
                return -1;
            }
            // The remaining tokens follow, so the login group travels on. If it came through the
            // pipe, take_handed_login must have filled it in before, or the two "-" would be
            // passed on as the login. own must fit update_copy_name, or the next process ends with
            // an error.
            std::vector<std::string> args{"-r", own};
            args.insert(args.end(), t.begin(), t.end());
            if (starter_(target, std::move(args), folder)) box("启动主程序失败！", "错误");
            return -1;
        }
        // This is the updated program: the copy that wrote it goes.
        if (!update_copy_name(name)) {
            box("升级参数无效！", "错误");
            return -1;
        }
        // Set before the removal, so that the guard in check_version holds even when the copy
        // cannot be deleted.
        after_handover_ = true;
        // A copy left behind is shown but does not stop start-up.
        if (retry_while_busy([&] { return remove_file(folder + name); }, clock_))
            box("删除升级程序副本失败！", "错误");
        return 0;
    }
    return 0;
}

int SelfUpdate::check_version() {
    auto version = config_get("appversion");
    if (!version) {
        incomplete_configuration();
        return -1;
    }
    // Any difference counts, not only a newer version, so a server set back to an earlier program
    // takes its clients back too.
    if (*version == client_version()) return 0;
    // Just updated, and still not the server's version: updating again would never end.
    if (after_handover_) {
        incomplete_configuration();
        return -1;
    }

    const std::string folder = program_folder();
    const std::string copy = fresh_copy_name(folder);
    const std::string target = folder + copy;
    int32_t fid = std::atoi(config_get("appfid").value_or("0").c_str());
    // A failed download has been shown by the download itself.
    if (service<qz_download_file_fn>(QZ_SLOT_DOWNLOAD_FILE)(fid, folder.c_str(), target.c_str(),
                                                            nullptr, 0) != 0)
        return -1;
    std::string image;
    const bool valid =
        codesign::check_publisher_signature(target, &image) == codesign::Check::valid;
    // What starts is the checked bytes, sealed in memory; the file could change after the
    // check and is not needed any more.
    ::unlink(target.c_str());
    if (!valid) {
        box("下载的新版本主程序没有有效的签名，已删除！", "错误");
        return -1;
    }
    const int sealed = platform::sealed_copy(image, copy);
    if (sealed < 0) {
        box("启动主程序失败！", "错误");
        return -1;
    }
    // The name is the installed program's, which the new process will overwrite. The order of the
    // rest is fixed: auto_login_at and tokens_with_credentials find the user code and password by
    // position.
    std::vector<std::string> args{"-u",
                                  own_name(),
                                  "_AutoLogin",
                                  config_get("ServerInfo@ip").value_or(""),
                                  config_get("ServerInfo@port").value_or(""),
                                  config_get("ServerInfo@div").value_or(""),
                                  config_get("user_code").value_or(""),
                                  config_get("user_pwd").value_or("")};
    // The descriptor stays open until the starter returns, because the path being started refers
    // to it.
    const int started = starter_(platform::descriptor_path(sealed), std::move(args), folder);
    ::close(sealed);
    if (started) box("启动主程序失败！", "错误");
    return -1;
}

int SelfUpdate::upload_client() {
    if (!trimmed(config_get("parentdiv").value_or("")).empty()) {
        box("非根服务器不能上传主程序！", "错误");
        return -1;
    }
    const std::string version = client_version();
    // Compared as text, character by character; an equal version asks as well.
    if (version.compare(config_get("appversion").value_or("")) <= 0) {
        auto answer = platform::prompts().message_box(
            {platform::gbk("服务器上的主程序比本地的版本更新，是否继续更新?"),
             platform::gbk("警告"), platform::Icon::question, platform::Buttons::ok_cancel,
             platform::Answer::cancel});
        if (answer != platform::Answer::ok) return -1;
    }
    const std::string program = program_folder() + own_name();
    // An unsigned program on the server would stop every client at its next login.
    if (codesign::check_publisher_signature(program) != codesign::Check::valid) {
        box("本地主程序没有有效的签名，不能上传！", "错误");
        return -1;
    }
    int32_t id = service<qz_upload_file_fn>(QZ_SLOT_UPLOAD_FILE)(program.c_str(), nullptr, 0);
    if (id < 1) {
        box("上传主程序文件失败！", "错误");
        return -1;
    }
    // The values are the build's own version text (letters, digits, dots) and a number.
    char statement[256];
    // Version and file id change in one statement, so that clients do not pair the new version
    // with the old file.
    std::snprintf(statement, sizeof statement,
                  "begin update sys_config set v = '%s' where k = 'appversion';update sys_config "
                  "set v = '%d' where k = 'appfid';end;",
                  version.c_str(), id);
    if (service<qz_execute_fn>(QZ_SLOT_EXECUTE)("000", "0000", nullptr, statement) != 0) {
        // The table does not name the new file, so the upload is taken back instead of staying
        // unused on the server.
        service<qz_delete_file_fn>(QZ_SLOT_DELETE_FILE)(id, nullptr, 0);
        box("更新主程序版本号失败！", "错误");
        return -1;
    }
    // The former program goes last, when the table already names its successor. This relies on the
    // setting still holding the former id; a missing one gives 0 and nothing is deleted.
    int32_t previous = std::atoi(config_get("appfid").value_or("0").c_str());
    if (previous > 0) service<qz_delete_file_fn>(QZ_SLOT_DELETE_FILE)(previous, nullptr, 0);
    box("更新主程序成功！", "提示", platform::Icon::information);
    service<qz_admin_kind_fn>(QZ_SLOT_ADMIN_KIND)(2);
    return -1;
}

}  // namespace shell
