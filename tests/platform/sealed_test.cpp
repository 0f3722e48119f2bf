// A program started from a sealed copy of its bytes (as self-update starts the checked
// download): it has no file, so its folder is the one it was started in and its name the
// copy's label.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/appdir.h"
#include "platform/sealed.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

TEST(SealedProgram, ACopyStartedFromSealedBytesIsInItsStartFolderUnderItsLabel) {
    // The started copy runs this test too: it writes what it finds where it is told.
    if (const char* report = std::getenv("QZ_SEALED_REPORT")) {
        std::ofstream(report) << platform::program_folder() << "\n"
                              << platform::program_file_name();
        return;
    }
    char templ[] = "/tmp/qzsealed.XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const fs::path folder = templ;
    std::ifstream self("/proc/self/exe", std::ios::binary);
    const std::string image{std::istreambuf_iterator<char>(self), {}};
    const int fd = platform::sealed_copy(image, "qzupdate-abc123");
    ASSERT_GE(fd, 0);
    // The copy may not write to itself, nor be made to.
    EXPECT_LT(::write(fd, "x", 1), 0);

    const std::string report = (folder / "report").string();
    std::vector<std::string> env{"QZ_SEALED_REPORT=" + report};
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("QZ_APPDIR=")) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = platform::descriptor_path(fd);
    std::string filter =
        "--gtest_filter=SealedProgram.ACopyStartedFromSealedBytesIsInItsStartFolderUnderItsLabel";
    char* argv[] = {program.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::ifstream in(report);
    std::string where, name;
    std::getline(in, where);
    std::getline(in, name);
    EXPECT_EQ(where, folder.string() + "/");
    EXPECT_EQ(name, "qzupdate-abc123");
    fs::remove_all(folder);
}

}  // namespace
