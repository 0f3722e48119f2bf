// Runs a program of the build (qzcli) as a child process and collects what it printed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qztest {

struct Outcome {
    int status = -1;  // the exit status, 128 + signal when killed
    std::string out, err;
};

// The whole content of a file (empty when it cannot be read).
std::string slurp(const std::filesystem::path& p);

// Runs program with args, standard input from /dev/null. The environment is the test's
// without QZ_PASSWORD and QZ_APPDIR, plus extra_env ("NAME=value"). scratch is a folder for
// the captured outputs.
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env,
                    const std::filesystem::path& scratch);

}  // namespace qztest
