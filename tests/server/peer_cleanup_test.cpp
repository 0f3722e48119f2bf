// A test process that dies without running its destructors takes its peers with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "peers.h"

namespace {

// Gone or a zombie nobody reaps: either way it no longer serves.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    return !(stat >> pid_text >> name >> state) || state == "Z";
}

}  // namespace

TEST(PeerCleanup, APeerEndsWithTheTestThatStartedIt) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        ::close(fds[0]);
        auto peer = qztest::Peer::start();
        pid_t server = peer->pid();
        const std::string data = peer->data().string();
        (void)!::write(fds[1], &server, sizeof server);
        (void)!::write(fds[1], data.data(), data.size());
        ::_exit(0);  // as a crash would: no destructor stops the peer
    }
    ::close(fds[1]);
    pid_t server = -1;
    ASSERT_EQ(::read(fds[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
    std::string data;
    char c;
    while (::read(fds[0], &c, 1) == 1) data.push_back(c);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(test, &status, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended(server) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended(server));
    if (!ended(server)) ::kill(server, SIGKILL);
    if (!data.empty()) std::filesystem::remove_all(data);
}
