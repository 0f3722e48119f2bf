// Real qzserver peers for integration tests: each runs as a child process on a free loopback
// port with its own temporary data folder, and is stopped with SIGTERM when destroyed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/database.h"

namespace qztest {

// True when this run keeps the work servers' tables on PostgreSQL: QZ_BACKEND=postgresql,
// with QZ_TEST_POSTGRES the connection string of the cluster `./run test` started. Each work
// peer then gets a fresh database of its own, dropped when the peer goes.
bool on_postgresql();

// One line of DIR/demo-accounts.txt; texts are UTF-8 as in the file.
struct DemoAccount {
    int server_id = 0;
    std::string division;
    std::string user_code;
    std::string password;  // in the clear, as a user types it
    std::string user_name;
};

struct PeerOptions {
    std::string role = "work";           // "work", "sync" or "group"
    bool demo = true;                    // init --demo (work role)
    int server_id = 1;                   // init --server-id (work and group roles); 0: the
                                         // role's own default
    std::vector<std::string> init_args;  // more arguments for `qzserver init`
    std::vector<std::string> run_args;   // more arguments for `qzserver ROLE`, such as
                                         // {"--second-login", "replace"} or {"--admin-only"}
    std::string directory;               // HOST:PORT of a sync server to register with
    // Runs after init and before the peer starts, with the data folder (to add rows, say).
    std::function<void(const std::filesystem::path&)> before_start;
    std::filesystem::path directory_key;   // its DIR/directory.key
    std::vector<std::string> environment;  // NAME=VALUE entries that replace or add to the
                                           // environment the serving peer runs in
    std::string host = "127.0.0.1";        // the address the peer binds to
    std::string netns;                     // a network namespace (ip netns) the peer runs in
    // A work peer keeps its tables on the test cluster (see on_postgresql).
    bool postgresql = on_postgresql();
    std::string cluster;  // the cluster's connection string; empty: QZ_TEST_POSTGRES
};

class Peer {
  public:
    // Initialises a fresh data folder and starts the peer; returns once it accepts
    // connections (and, with a directory, once it is registered). Throws std::runtime_error.
    static std::unique_ptr<Peer> start(const PeerOptions& options = {});
    ~Peer();  // stop()
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    std::string address() const { return host_ + ":" + std::to_string(port_); }
    // The group role's UDP port (0 for the others).
    uint16_t udp_port() const { return udp_port_; }
    const std::filesystem::path& data() const { return data_; }
    // The connection string of a work peer's database; empty on SQLite.
    const std::string& database() const { return database_; }
    pid_t pid() const { return pid_; }

    // DIR/demo-accounts.txt (empty without --demo).
    const std::vector<DemoAccount>& accounts() const { return accounts_; }
    // The demo account with this user code; throws std::out_of_range when there is none.
    const DemoAccount& account(std::string_view user_code) const;

    // SIGTERM and wait; returns the exit status (128 + signal when killed). Idempotent.
    int stop();
    // True while the child has not exited.
    bool running();

  private:
    Peer() = default;
    std::filesystem::path data_;
    std::string database_;
    std::string cluster_;
    std::string host_;
    uint16_t port_ = 0;
    uint16_t udp_port_ = 0;
    pid_t pid_ = -1;
    int exit_status_ = -1;
    std::vector<DemoAccount> accounts_;
};

// The rows sql gives on the main store of a peer's data folder (DIR/work.db, or its
// database), read beside the running server, as texts (NULL as empty); none when the store
// cannot be opened or sql fails.
std::vector<std::vector<std::string>> work_db_rows(const std::filesystem::path& data,
                                                   const std::string& sql);

// The store of a work peer's scope ("000:0000", "005:2024"), opened beside the running
// server on the backend it uses. Throws qzserver::DbError.
std::unique_ptr<qzserver::Database> open_store(const Peer& peer,
                                               std::string_view scope = "000:0000");
// The same by the peer's data folder (as PeerOptions::before_start has it).
std::unique_ptr<qzserver::Database> open_store(const std::filesystem::path& data,
                                               std::string_view scope = "000:0000");

// Accounts of count users ids first_id, first_id + 1, ... in division of a work peer, with
// codes and names "u" and their number from 0, added beside the running server (none twice).
// They cannot log in: they are there to be named, as group members are.
void add_accounts(const Peer& work, const std::string& division, int32_t first_id, int count);

// A sync server and two demo work servers (ids 1 and 2) registered with it.
struct Network {
    std::unique_ptr<Peer> sync;
    std::unique_ptr<Peer> work1;
    std::unique_ptr<Peer> work2;
};
Network start_network(const std::vector<std::string>& work_run_args = {});

// A group server (id 100, the role's default) registered with the network's directory.
std::unique_ptr<Peer> start_group_server(const Network& net);

// A PostgreSQL cluster of one test's own, in a temporary folder with its socket there, for
// a test that stops and starts the database (the shared one serves the other tests). Made
// with the programs ./run test names (QZ_TEST_PG_BIN, and QZ_TEST_PG_USER when the tests
// run as root). Throws std::runtime_error; removed when destroyed.
class TestCluster {
  public:
    TestCluster();
    ~TestCluster();
    TestCluster(const TestCluster&) = delete;
    TestCluster& operator=(const TestCluster&) = delete;
    const std::string& connection() const { return connection_; }
    void stop();
    void start();

  private:
    void pg_ctl(const std::string& args);
    std::filesystem::path dir_;
    std::string bin_, user_, connection_;
};

// Path of the qzserver program the tests were built with.
const char* qzserver_path();

}  // namespace qztest
