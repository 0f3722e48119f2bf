// The client keeps itself at the version its server prescribes: the version check after
// login, the two halves of the hand-over between the three processes of an update ("-u",
// "-r"), and the upload of this program as the next version by the root administrator.
//
// The hand-over passes the login on: "_AutoLogin" ip port division user_code password. The
// user code and the password never go on a command line, where every local user reads them:
// they travel through a pipe the started program inherits (its number in QZ_LOGIN_FD), and
// "-" stands in their place. A command line that carries them itself still works.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// The names the version check downloads an update as: "qzupdate-" and six letters or digits.
bool update_copy_name(const std::string& name);

// Starts program (a path; a sealed copy's descriptor_path starts exactly its bytes) with args
// as argv[1..] in folder. When args hold an "_AutoLogin"
// group, its user code and password go through a pipe and "-" take their places. 0, or the
// errno of what failed; started, when given, receives the new process's id.
int start_program(const std::string& program, std::vector<std::string> args,
                  const std::string& folder, pid_t* started = nullptr);

// The receiving half: when QZ_LOGIN_FD names an inherited pipe, the user code and password
// read from it replace the two "-" of the "_AutoLogin" group in tokens. The pipe is closed and
// the variable removed either way.
void take_handed_login(std::vector<std::string>& tokens);

// How many leading tokens hold a user code or password in the clear (the hand-over form of
// another program): they are wiped from the visible command line.
size_t tokens_with_credentials(const std::vector<std::string>& tokens);

// Waiting for a file another process still holds.
struct RetryClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::milliseconds)> sleep;  // default: sleeps the thread
};
inline constexpr std::chrono::milliseconds busy_retry_interval{50};
inline constexpr std::chrono::seconds busy_retry_limit{30};

// Runs op (0 or an errno) again every 50 ms while it reports the file busy, for at most 30 s.
// Returns what op returned last.
int retry_while_busy(const std::function<int()>& op, const RetryClock& clock = {});

// The About box's line: "飞梭平台标准版本3." + the server's "dbversion" + "." + the client
// version, in GBK; none when the server has no "dbversion" row.
std::optional<std::string> about_version_text();

class SelfUpdate {
  public:
    using Starter = std::function<int(const std::string& program, std::vector<std::string> args,
                                      const std::string& folder)>;
    // starter defaults to start_program.
    explicit SelfUpdate(Starter starter = {}, RetryClock clock = {});

    // "-u" / "-r" in tokens (removed with their file names). -1: start-up ends (this copy has
    // started the installed program); 0: start-up goes on.
    int handle_update_switches(std::vector<std::string>& tokens);
    // After login: 0 continues start-up; -1 ends it (an update was started, the server's
    // configuration is incomplete, or the update failed and was shown). The downloaded
    // program is started from a sealed copy of the bytes that passed the check ("-u" then
    // installs its running image), and the downloaded file is removed at once.
    int check_version();
    // "_UpLoadApp": this program file becomes the server's client version. Always -1.
    int upload_client();

  private:
    Starter starter_;
    RetryClock clock_;
    bool after_handover_ = false;  // started by a copy with "-r"
};

}  // namespace shell
