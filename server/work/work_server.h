// The work role: sessions, the division list, polling with per-user notice queues, chat,
// server look-up and the foreign accesses.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "server/net/admission.h"
#include "server/store/write_room.h"
#include "server/work/login_guard.h"
#include "server/work/sessions.h"

namespace qzserver {

struct WorkOptions {
    std::filesystem::path data;
    std::string host = "127.0.0.1";
    std::string public_host;  // handed to clients; empty: see advertised_host
    uint16_t port = 13001;
    std::string directory;  // HOST:PORT, empty for none
    std::filesystem::path directory_key;
    SecondLogin second_login = SecondLogin::refuse;
    bool admin_only = false;  // only administrators may log in; others get 0xF003
    std::string database;     // a database server's connection string; empty: SQLite in data
    ConnectionLimits connections = work_connection_limits();
    SessionLimits session;
    // What settings read at most once a period are timed by.
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
    LoginLimits login;
    // What users' SQL may add to the stores; free_room: the data folder's, when empty.
    WriteRoomLimits write_room;
    WriteRoom::FreeRoom free_room;

    // A client that has not logged in yet needs one or two connections; an address behind
    // which many users sit needs a few at once while they log in. In all, as many as the
    // descriptors allow.
    static ConnectionLimits work_connection_limits() {
        ConnectionLimits l;
        l.total = std::numeric_limits<size_t>::max();
        l.unproven_per_address = 64;
        return l;
    }
};

// Receive time-outs: a connection that has not logged in, attached or been granted access
// within this many seconds of silence is closed; afterwards the longer one applies (the client
// polls every few seconds, and module connections may rest between requests).
constexpr int unauthenticated_timeout = 30;
constexpr int session_timeout = 300;
constexpr int send_timeout = 30;

// Runs until SIGTERM; returns the exit status.
int run_work(const WorkOptions& options);

// The work role's handling of one connection, without a listener or a directory: for
// harnesses that hand it connections of their own.
class WorkService {
  public:
    explicit WorkService(const WorkOptions& options);
    ~WorkService();
    // Serves the connection until it ends; the caller closes the socket.
    void serve(int socket, Admission::Ticket& ticket);

  private:
    std::unique_ptr<class WorkServer> server_;
};

}  // namespace qzserver
