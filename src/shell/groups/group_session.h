// The main window's side of the group client: which group thread each group message starts,
// what goes on to the group list panel, and the UDP listener with the reachable flag.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/messages.h"

namespace group {
class ThreadLink;
}
namespace qzrt {
class IThread;
}

namespace shell {

class GroupSession {
  public:
    // How the threads start; the defaults start the group client's own threads, reporting to
    // the window.
    struct Starters {
        std::function<void()> login;        // GroupLoginTh
        std::function<void()> load_groups;  // CLoadGroupInfoTh
        std::function<std::unique_ptr<qzrt::IThread>(const std::string& host, int port)> listener;
    };

    GroupSession(platform::MessageTarget* window, platform::MessageTarget* panel,
                 Starters starters = {});
    // Stops the listener; the threads still running are told to stop and heard no more.
    ~GroupSession();
    GroupSession(const GroupSession&) = delete;
    GroupSession& operator=(const GroupSession&) = delete;

    // A group message (2124 to 2131): true when it was one.
    bool handle(int msg, std::unique_ptr<platform::Payload>& payload, intptr_t lparam);
    void stop_listener();
    // The group list load again (the group list's retry).
    void load_groups() { starters_.load_groups(); }

    bool reachable() const { return reachable_; }
    bool listening() const { return listener_ != nullptr; }

  private:
    platform::MessageTarget* window_;
    platform::MessageTarget* panel_;
    Starters starters_;
    std::vector<std::shared_ptr<group::ThreadLink>> links_;
    std::unique_ptr<qzrt::IThread> listener_;
    bool reachable_ = false;
};

// The port of "groupserver_udpport": none unless a number in 1..65535.
std::optional<int> listener_port(const std::string& text);

}  // namespace shell
