/*
 * Runs a program to its end with posix_spawn and returns its exit status and captured output. The
 * child writes to two files in scratch, which are read only after waitpid has reaped it, so long
 * output cannot block it on a full pipe. The file names are fixed, so a later run in the same
 * folder replaces the earlier capture.
 */
#include "cli_run.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace qztest {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

// The result points into strings, which must stay alive and unchanged until the spawn; the null at
// the end terminates the list for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env, const fs::path& scratch) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (!v.starts_with("QZ_PASSWORD=") && !v.starts_with("QZ_APPDIR=")) env.push_back(v);
    }
    // Added after the filter, so a test can still set QZ_PASSWORD or QZ_APPDIR itself.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto cargv = pointers(argv);
    auto cenv = pointers(env);

    const fs::path out = scratch / "stdout", err = scratch / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Outcome r;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        r.err = "cannot start " + program;
        return r;
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGKILL (9) gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

}  // namespace qztest
