/*
 * Runs qzserver child processes for tests and opens their stores beside them. Starting a peer runs
 * the program twice, once to initialise a fresh folder and once to serve, and learns the ports
 * from the first line the serving child prints. A map guarded by a mutex ties the data folder of a
 * PostgreSQL work peer to its database, so the store helpers can pick the backend from the folder
 * alone. Set-up failures are thrown as std::runtime_error, while the destructors swallow errors of
 * the cluster commands they run.
 */
#include "peers.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "server/store/pg_database.h"
#include "server/store/scopes.h"

extern char** environ;

namespace qztest {
namespace fs = std::filesystem;

const char* qzserver_path() {
    return QZSERVER_PATH;
}

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("qztest: " + what);
}

fs::path make_temp_dir() {
    std::string base = (fs::temp_directory_path() / "qzpeer-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, which is why it gets the string's own buffer. The
    // folder is open to its owner alone.
    if (!mkdtemp(base.data())) fail("mkdtemp: " + std::string(std::strerror(errno)));
    return base;
}

// Starts qzserver with args; the child's standard output goes to stdout_fd when >= 0.
// Entries NAME=VALUE of extra_env replace or add to the environment.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd,
            const std::vector<std::string>& extra_env = {}, int netns_fd = -1) {
    // The argument and environment arrays are built before the fork, because allocating memory in
    // the child is not safe when the test has other threads. The arrays hold pointers into
    // env_copy, program and copy, so these must not change or go away before execve.
    std::vector<std::string> env_copy = extra_env;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        // The names are compared with their '=' included: for TZ=UTC the compared part is "TZ=",
        // so an entry TZDIR=... is not taken for the same variable.
        for (const auto& x : extra_env)
            replaced |= entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
        if (!replaced) envp.push_back(*e);
    }
    for (auto& x : env_copy) envp.push_back(x.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    std::string program = qzserver_path();
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    // A test that dies without its destructors must not leave its peers behind: they hold
    // its output open and would keep the test runner waiting.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) fail("cannot start " + program + ": " + std::strerror(errno));
    // The parent may die before prctl takes effect, and then no signal would come. Comparing
    // getppid with the pid taken before the fork catches that case. The signal is bound to the
    // thread that forked, so a peer started from a short-lived thread is stopped when that thread
    // ends.
    if (pid == 0) {
        // Only calls that are safe between fork and exec.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
        // The namespace is entered after the fork, so the test process itself stays in its own
        // network.
        if (netns_fd >= 0 && ::setns(netns_fd, CLONE_NEWNET) != 0) ::_exit(127);
        // dup2 leaves the copy without the close-on-exec flag, so standard output survives execve
        // although the pipe was opened with O_CLOEXEC.
        if (stdout_fd >= 0) {
            if (::dup2(stdout_fd, STDOUT_FILENO) < 0) ::_exit(127);
            ::close(stdout_fd);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // A failed execve is not visible here. It shows later, as exit status 127 or as a child that
    // closes its output without a line.
    return pid;
}

// Blocks until the child ends and reaps it. A child killed by SIGKILL (9) gives 137; -1 means that
// there was no status to be had.
int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Reads one line from fd, waiting at most `seconds` in all; empty when the child closed
// its output (it failed) or did not answer in time.
std::string read_line(int fd, int seconds) {
    std::string line;
    // The deadline is fixed once, so output that trickles in byte by byte does not extend the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        char c;
        // One byte is read after each successful poll, so the read does not block past the
        // deadline.
        ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        // At end of file a line without its newline is dropped, so the caller never takes half a
        // line for an answer.
        if (got <= 0) return {};
        if (c == '\n') return line;
        line.push_back(c);
    }
}

std::vector<DemoAccount> read_accounts(const fs::path& file) {
    std::vector<DemoAccount> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, '\t')) f.push_back(part);
        // getline yields no part after a trailing tab, so a line whose last field is empty has
        // four parts and is refused.
        if (f.size() != 5) fail("bad line in " + file.string() + ": " + line);
        out.push_back({std::stoi(f[0]), f[1], f[2], f[3], f[4]});
    }
    return out;
}

std::string shared_cluster() {
    const char* c = std::getenv("QZ_TEST_POSTGRES");
    if (!c || !*c)
        fail("QZ_BACKEND=postgresql needs QZ_TEST_POSTGRES; run the tests with ./run test");
    return c;
}

// Runs one statement on the cluster's maintenance database.
void cluster_command(const std::string& cluster, const std::string& sql) {
    // A database cannot be dropped over a connection to itself, so the statement runs on postgres.
    // It must be one that returns no rows: a select ends with another status than PGRES_COMMAND_OK
    // and would count as failed.
    PGconn* c = PQconnectdb((cluster + " dbname=postgres").c_str());
    std::string why;
    if (PQstatus(c) != CONNECTION_OK) {
        why = PQerrorMessage(c);
    } else {
        PGresult* r = PQexec(c, sql.c_str());
        if (PQresultStatus(r) != PGRES_COMMAND_OK) why = PQresultErrorMessage(r);
        PQclear(r);
    }
    // The message was copied into why because libpq frees its own text with the result or the
    // connection. Throwing comes last, after both are released.
    PQfinish(c);
    if (!why.empty()) fail("test cluster: " + why);
}

// The database of each work peer's data folder, for work_db_rows.
std::mutex databases_mutex;
// Peer::start adds an entry and the destructor erases it; open_store and work_db_rows look it up
// by the same path.
std::map<fs::path, std::string> databases;

}  // namespace

bool on_postgresql() {
    const char* b = std::getenv("QZ_BACKEND");
    return b && std::string_view(b) == "postgresql";
}

std::unique_ptr<Peer> Peer::start(const PeerOptions& o) {
    // The object exists before anything is created, so when a later step throws, its destructor
    // stops the child and removes the folder and the database.
    std::unique_ptr<Peer> peer(new Peer());
    peer->data_ = make_temp_dir();
    const std::string dir = peer->data_.string();

    std::vector<std::string> init = {"init", "--data", dir, "--role", o.role};
    if (o.role == "work" && o.postgresql) {
        static int count = 0;
        // The process id keeps test programs that share the cluster apart, and the counter the
        // peers of one program: process 4711 gets qz_4711_1, then qz_4711_2.
        std::string name = "qz_" + std::to_string(::getpid()) + "_" + std::to_string(++count);
        peer->cluster_ = o.cluster.empty() ? shared_cluster() : o.cluster;
        cluster_command(peer->cluster_, "create database " + name);
        // database_ is set after the create succeeded, so the destructor drops no database that
        // was not made. The map entry must be there before before_start runs, which may call
        // open_store with the folder.
        peer->database_ = peer->cluster_ + " dbname=" + name;
        std::lock_guard lock(databases_mutex);
        databases[peer->data_] = peer->database_;
    }
    std::vector<std::string> database;
    if (!peer->database_.empty()) database = {"--database", peer->database_};
    init.insert(init.end(), database.begin(), database.end());
    if (o.role == "work" || o.role == "group") {
        if (o.demo && o.role == "work") init.push_back("--demo");
        if (o.server_id > 0) {
            init.push_back("--server-id");
            init.push_back(std::to_string(o.server_id));
        }
    }
    init.insert(init.end(), o.init_args.begin(), o.init_args.end());
    // Initialising must have ended before the server opens the same folder. This run takes neither
    // the extra environment nor the network namespace; both apply to the serving run.
    int rc = wait_status(spawn(init, -1));
    if (rc != 0) fail("qzserver init failed with status " + std::to_string(rc));

    if (o.before_start) o.before_start(peer->data_);

    // Port 0 lets the system choose a free port, so peers can run side by side; the number is read
    // back below.
    std::vector<std::string> run = {o.role, "--data", dir, "--host", o.host, "--port", "0"};
    if (o.role == "group") run.insert(run.end(), {"--udp-port", "0"});
    if (!o.directory.empty()) {
        run.insert(run.end(),
                   {"--directory", o.directory, "--directory-key", o.directory_key.string()});
    }
    run.insert(run.end(), database.begin(), database.end());
    run.insert(run.end(), o.run_args.begin(), o.run_args.end());

    int netns_fd = -1;
    if (!o.netns.empty()) {
        netns_fd = ::open(("/run/netns/" + o.netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (netns_fd < 0) fail("no network namespace " + o.netns);
    }
    int fds[2];
    // Without O_CLOEXEC another child started meanwhile could inherit the write end and keep the
    // pipe open after this peer has died.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (netns_fd >= 0) ::close(netns_fd);
        fail("pipe");
    }
    peer->pid_ = spawn(run, fds[1], o.environment, netns_fd);
    // The parent gives up its copies once the child has its own. With the write end still open
    // here, a child that died early would keep read_line waiting for the full 30 seconds.
    if (netns_fd >= 0) ::close(netns_fd);
    ::close(fds[1]);
    std::string line = read_line(fds[0], 30);
    ::close(fds[0]);

    const std::string prefix = "listening ";
    auto colon = line.rfind(':');
    // An empty line, from a timeout or a dead child, ends here too. The child is stopped before
    // the error is thrown.
    if (line.compare(0, prefix.size(), prefix) != 0 || colon == std::string::npos) {
        peer->stop();
        fail("qzserver " + o.role + " did not start (got \"" + line + "\")");
    }
    peer->host_ = line.substr(prefix.size(), colon - prefix.size());
    peer->port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
    if (auto udp = line.find(" udp "); udp != std::string::npos)
        peer->udp_port_ = static_cast<uint16_t>(std::stoi(line.substr(udp + 5)));
    if (fs::exists(peer->data_ / "demo-accounts.txt")) {
        peer->accounts_ = read_accounts(peer->data_ / "demo-accounts.txt");
    }
    return peer;
}

// The first match wins, whatever its division. The reference points into the peer and is valid as
// long as the peer lives.
const DemoAccount& Peer::account(std::string_view user_code) const {
    for (const auto& a : accounts_) {
        if (a.user_code == user_code) return a;
    }
    throw std::out_of_range("no demo account " + std::string(user_code));
}

bool Peer::running() {
    if (pid_ < 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) {
        // This call reaps the child, so the status is kept and pid_ cleared; the system may reuse
        // the number, and a later kill or wait must not hit a stranger.
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
    }
    return false;
}

int Peer::stop() {
    if (pid_ >= 0) {
        ::kill(pid_, SIGTERM);
        // A server that ignores SIGTERM is a fault; give it a while, then make sure it ends.
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        // The descriptor becomes readable when the process ends, which gives a wait with a time
        // limit (10 seconds) that waitpid does not offer.
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            while (::poll(&p, 1, 10000) < 0 && errno == EINTR) {
            }
            ::close(pidfd);
        }
        // Called for its side effect: it reaps a child that has ended and clears pid_. If pid_ is
        // still set afterwards, the server has not ended and is killed.
        running();
        if (pid_ >= 0) {
            ::kill(pid_, SIGKILL);
            exit_status_ = wait_status(pid_);
            pid_ = -1;
        }
    }
    return exit_status_;
}

Peer::~Peer() {
    // The server goes first, so that it no longer writes to the folder and the database removed
    // below.
    stop();
    std::error_code ec;
    if (!data_.empty()) fs::remove_all(data_, ec);
    if (!database_.empty()) {
        {
            std::lock_guard lock(databases_mutex);
            databases.erase(data_);
        }
        // database_ ends in "dbname=qz_4711_1", so what follows the last '=' is the name.
        auto name = database_.substr(database_.rfind('=') + 1);
        // An exception must not leave a destructor. The force option ends connections that are
        // still open, which would otherwise block the drop.
        try {
            cluster_command(cluster_, "drop database if exists " + name + " with (force)");
        } catch (const std::exception&) {
            // The cluster goes with the test run.
        }
    }
}

Network start_network(const std::vector<std::string>& work_run_args) {
    Network net;
    PeerOptions sync;
    sync.role = "sync";
    sync.demo = false;
    // The directory server comes first because the work servers need its address and key file.
    // Members are destroyed in reverse order, so the work servers also stop before it.
    net.sync = Peer::start(sync);
    for (int id : {1, 2}) {
        PeerOptions o;
        o.server_id = id;
        o.run_args = work_run_args;
        o.directory = net.sync->address();
        o.directory_key = net.sync->data() / "directory.key";
        (id == 1 ? net.work1 : net.work2) = Peer::start(o);
    }
    return net;
}

std::unique_ptr<Peer> start_group_server(const Network& net) {
    PeerOptions o;
    o.role = "group";
    o.server_id = 0;  // the group role's default, which no demo work server takes
    o.directory = net.sync->address();
    o.directory_key = net.sync->data() / "directory.key";
    return Peer::start(o);
}

// With first_id 500 and count 3 this adds ids 500 to 502 with codes u0 to u2. The third parameter
// serves as both code and name.
void add_accounts(const Peer& work, const std::string& division, int32_t first_id, int count) {
    auto store = open_store(work);
    for (int i = 0; i < count; ++i)
        store->execute(
            "insert into qz_account (user_id, div, user_code, kind, user_name, user_type, pwd_salt,"
            " pwd_hash, pwd_iterations) values (?1, ?2, ?3, 0, ?3, 1, x'00', x'00', 1)"
            " on conflict do nothing",
            {int64_t{first_id + i}, division, "u" + std::to_string(i)});
}

std::unique_ptr<qzserver::Database> open_store(const Peer& peer, std::string_view scope) {
    return open_store(peer.data(), scope);
}

std::unique_ptr<qzserver::Database> open_store(const fs::path& data, std::string_view scope) {
    auto s = qzserver::parse_scope(scope);
    if (!s) throw qzserver::DbError("bad scope " + std::string(scope));
    std::string database;
    {
        // The lock covers just the lookup; the connection string is copied out, so opening the
        // store does not hold up other threads.
        std::lock_guard lock(databases_mutex);
        if (auto it = databases.find(data); it != databases.end()) database = it->second;
    }
    if (database.empty()) return qzserver::Database::open(qzserver::scope_file(data, *s), false);
    return qzserver::PgStore(database).scope(qzserver::scope_schema(s->system, s->year));
}

TestCluster::TestCluster() {
    const char* bin = std::getenv("QZ_TEST_PG_BIN");
    const char* user = std::getenv("QZ_TEST_PG_USER");
    if (!bin || !*bin) fail("a cluster of a test's own needs QZ_TEST_PG_BIN; run ./run test");
    bin_ = bin;
    user_ = user ? user : "";
    dir_ = make_temp_dir();
    // The folder was made by the current user and is closed to others, so it is handed over before
    // initdb runs as user_. PostgreSQL's server programs refuse to run as root.
    if (!user_.empty()) {
        if (std::system(("chown " + user_ + " " + dir_.string()).c_str()) != 0)
            fail("cannot hand " + dir_.string() + " to " + user_);
    }
    std::string as = user_.empty() ? "" : "runuser -u " + user_ + " -- ";
    std::string init = as + bin_ + "/initdb -D " + dir_.string() +
                       "/data -U qz -A trust -E SQL_ASCII --locale=C >/dev/null";
    if (std::system(init.c_str()) != 0) fail("initdb failed");
    // libpq takes a host that starts with a slash as the folder of a Unix socket.
    connection_ = "host=" + dir_.string() + " user=qz";
    start();
}

void TestCluster::pg_ctl(const std::string& args) {
    std::string as = user_.empty() ? "" : "runuser -u " + user_ + " -- ";
    // With -w pg_ctl returns after the start or stop is complete, so callers can go on without
    // polling.
    std::string command = as + bin_ + "/pg_ctl -D " + dir_.string() + "/data -l " + dir_.string() +
                          "/log -w " + args + " >/dev/null";
    if (std::system(command.c_str()) != 0) fail("pg_ctl " + args + " failed");
}

void TestCluster::start() {
    // Without TCP addresses and with the socket in its own folder, the cluster cannot collide with
    // another one. fsync is off because the data need not survive a crash of the machine.
    pg_ctl("-o \"-c listen_addresses='' -c unix_socket_directories='" + dir_.string() +
           "' -c fsync=off\" start");
}

void TestCluster::stop() {
    // A fast stop disconnects the clients instead of waiting for them to leave.
    pg_ctl("-m fast stop");
}

TestCluster::~TestCluster() {
    try {
        // An immediate stop skips the orderly shutdown, which is enough as the data is deleted
        // next.
        pg_ctl("-m immediate stop");
    } catch (const std::exception&) {
        // Stopped already.
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::vector<std::vector<std::string>> work_db_rows(const fs::path& data, const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    bool on_server = false;
    {
        // The lock must be released before open_store is called, since that takes the same mutex
        // and std::mutex is not recursive.
        std::lock_guard lock(databases_mutex);
        on_server = databases.count(data) > 0;
    }
    if (on_server) {
        try {
            for (const auto& row : open_store(data)->query(sql)) {
                out.emplace_back();
                for (const auto& v : row) out.back().push_back(qzserver::text_of(v));
            }
        } catch (const qzserver::DbError&) {
        }
        return out;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open((data / "work.db").c_str(), &db) != SQLITE_OK) return out;
    // The running server may hold a lock on the file; the query waits up to 5 seconds for it
    // instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    // sqlite3_exec takes a plain function pointer, so the lambda captures nothing and gets out
    // through the void pointer. Returning 0 lets the query continue with the next row.
    sqlite3_exec(
        db, sql.c_str(),
        [](void* p, int n, char** v, char**) {
            auto* o = static_cast<std::vector<std::vector<std::string>>*>(p);
            o->emplace_back();
            for (int i = 0; i < n; ++i) o->back().push_back(v[i] ? v[i] : "");
            return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
}

}  // namespace qztest
