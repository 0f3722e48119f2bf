// Load on one work server: many clients log in and poll every 2 seconds, and every fifth
// poll a client also sends a chat message to its neighbour (a fifth of the clients in each
// round; the third argument 0 runs polls alone), for a bounded time. The clients come from 16
// loopback addresses, as from many machines, and are driven by one thread for every 50 of
// them. Runs 2 000 clients, the baseline, and 10 000 with and without the chats;
// QZ_LOAD_CLIENTS runs that many instead, QZ_LOAD_SECONDS (20) sets the polling time.
// Reports connections held, failed clients (a login refused or closed) and failed exchanges,
// polls and chats per second, the time from a request to its reply (p50, p99), how late the
// polls went out (p50, p99, the latest), the server's CPU share of one core, its resident
// memory (in all and per client) and the mean time of one login. The second argument 0 runs
// the server on SQLite, 1 on PostgreSQL (2 000 clients), whose own processes' CPU is
// database_cpu_pct.
//
// The login storm: N users (QZ_STORM_USERS, 2 000) log in at once and stay logged in, each
// the friend of the 50 users before it, against the same users without friends. Each login
// is told to the friends already online. Reports the time until all were in, logins per
// second and the time of one login (p50, p99, the worst).
//
// 2000 clients for 20 s, Release, on a shared 15-core machine under heavy load: both stores
// held all 2000 connections with no failed exchange at about 1000 polls/s; the work server
// took 23% of a core on SQLite and 15% on PostgreSQL, plus 35% in the database's processes
// (2.2 times SQLite's CPU in all); resident memory at the end 81 MiB on SQLite, 64 MiB on
// PostgreSQL (0.79, SQLite's page cache lives in the server).
// 14 000 clients with 1 400 chats/s, the same machine at a load average of 10-50: on SQLite
// the median reply took 0.11-0.14 ms (a quarter of what it took while every statement was
// prepared anew and the frame size read before every request), p99 3-10 ms, polls out on
// time (p99 0.1-3 ms, the benchmark's own threads starved at the worst), half a core, 395 MiB;
// on PostgreSQL 0.21-0.27 ms and 0.7-2 ms. 19 600 clients, the most the descriptor limit of
// 20 000 leaves room for here, with 1 960 chats/s: all held on both stores, p99 3.4 ms on
// SQLite and 0.8 ms on PostgreSQL.
// The login storm with 2 000 users, three runs at a load average of 10-45: with friends
// 1.3-1.8 times as long as without on SQLite, 1.1-1.5 times on PostgreSQL. While the friends
// were looked up without an index it was 9-17 times on SQLite (the worst login 2-4 s) and
// 1.7-2.5 times on PostgreSQL; with the index but a commit for each friend's notice, 2.9-4
// times on SQLite.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "proc_stats.h"
#include "server/net/crypto.h"
#include "server/net/peer_link.h"
#include "server/net/wire.h"
#include "server/store/database.h"
#include "server/work/accounts.h"

namespace {

using clock_type = std::chrono::steady_clock;

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

// CPU seconds of the database server's processes that serve the peer (none on SQLite),
// by process id.
std::map<long, double> database_cpu(const qztest::Peer& peer) {
    std::map<long, double> out;
    if (peer.database().empty()) return out;
    auto rows = qztest::open_store(peer)->query(
        "select pid from pg_stat_activity where datname = current_database()"
        " and pid <> pg_backend_pid()");
    for (const auto& r : rows) {
        auto pid = static_cast<pid_t>(qzserver::int_of(r[0]));
        out[pid] = qztest::cpu_seconds(pid);
    }
    return out;
}

double cpu_since(const std::map<long, double>& before, const std::map<long, double>& after) {
    double total = 0;
    for (const auto& [pid, cpu] : after) {
        auto it = before.find(pid);
        total += cpu - (it == before.end() ? 0 : it->second);
    }
    return total;
}

constexpr int clients_per_thread = 50;
constexpr int addresses = 16;
constexpr int32_t first_user = 100000;

struct Client {
    int fd = -1;
    int32_t user_id = 0;
    std::unique_ptr<qzserver::FrameReader> in;
};

// Microseconds since t0.
int64_t us_since(clock_type::time_point t0) {
    return std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count();
}

// Times of many threads, in microseconds, gathered in one place.
class Samples {
  public:
    void add(std::vector<int64_t>& mine) {
        std::lock_guard lock(mutex_);
        all_.insert(all_.end(), mine.begin(), mine.end());
        mine.clear();
    }
    // The q-th quantile in milliseconds (0 without samples).
    double ms(double q) {
        std::lock_guard lock(mutex_);
        if (all_.empty()) return 0;
        auto k = static_cast<size_t>(q * static_cast<double>(all_.size() - 1));
        std::nth_element(all_.begin(), all_.begin() + static_cast<long>(k), all_.end());
        return static_cast<double>(all_[k]) / 1000;
    }

  private:
    std::mutex mutex_;
    std::vector<int64_t> all_;
};

void close_client(Client& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.in.reset();
}

// False when the login was refused or its connection closed; the client is then closed.
bool login_once(Client& c, const qztest::Peer& p, int i);

bool login(Client& c, const qztest::Peer& p, int i) {
    bool ok = false;
    try {
        ok = login_once(c, p, i);
    } catch (const std::exception&) {
        // The connection closed under the reply.
    }
    if (!ok) close_client(c);
    return ok;
}

bool login_once(Client& c, const qztest::Peer& p, int i) {
    c.fd = qzserver::connect_from("127.0.0." + std::to_string(2 + i % addresses), p.host(),
                                  p.port(), 30);
    if (c.fd < 0) return false;
    auto h = qzserver::offer_handshake(c.fd);
    if (!h) return false;
    qzserver::Reply plain;
    plain.string("110000")
        .string("load" + std::to_string(i))
        .string(qzserver::md5_hex("load"))
        .int32(0);
    std::string block = plain.body();
    block.resize((block.size() + 1 + 15) / 16 * 16, '\0');
    qzserver::Reply body;
    body.int32(1).int16(1).int32(static_cast<int32_t>(plain.body().size()));
    body.raw(qzserver::aes128_cbc_encrypt(h->client + h->server, block));
    if (!body.send(c.fd, 4096)) return false;
    c.in = std::make_unique<qzserver::FrameReader>(c.fd, 1 << 20);
    if (c.in->int32() != 2) return false;
    c.in->int32();
    c.user_id = c.in->int32();
    c.in->string(1024);
    c.in->int32();
    c.in->string(1024);
    c.in->string(1024);
    return true;
}

// One poll; drains a chat notice when one comes. False on a failed exchange.
bool poll(Client& c) {
    if (!qzserver::Reply().int32(0x40001).string("110000").int32(c.user_id).send(c.fd, 4096))
        return false;
    int32_t count = c.in->int32();
    c.in->int32();
    if (count == 0) return true;
    if (c.in->int32() != 0x50001) return false;
    c.in->int32();
    c.in->string(64);
    c.in->int32();
    c.in->int32();
    c.in->string(64);
    c.in->int32();
    c.in->string(256);
    c.in->string(4096);
    c.in->int32();
    c.in->int32();
    return true;
}

bool chat(Client& c, int32_t to_user) {
    if (!qzserver::Reply().int32(0x50001).send(c.fd, 4096)) return false;
    qzserver::Reply f;
    f.int32(1).string("110000").int32(to_user).int32(1).string("110000").int32(c.user_id).string(
        "load");
    f.string(std::string("\0\x01", 2) + "load test").int32(0).int32(0);
    if (!f.send(c.fd, 4096)) return false;
    return c.in->int32() == 1 && c.in->int32() > 0;
}

// The load accounts share one salt and hash, made once: hashing each apart would take
// longer than the run.
void add_accounts(const std::filesystem::path& data, int clients) {
    auto db = qztest::open_store(data);
    const std::string salt = qzserver::random_bytes(16);
    const std::string hash =
        qzserver::pbkdf2_sha256(qzserver::md5_hex("load"), salt, qzserver::password_iterations);
    db->transaction([&] {
        for (int i = 0; i < clients; ++i) {
            db->execute(
                "insert into qz_account (user_id, div, user_code, kind, user_name, user_type,"
                " is_admin, pwd_salt, pwd_hash, pwd_iterations) values"
                " (?1, '110000', ?2, ?3, 'load', 1, 0, ?4, ?5, ?6)",
                {int64_t{first_user + i}, "load" + std::to_string(i),
                 int64_t{qzserver::kind_platform}, qzserver::Blob{salt}, qzserver::Blob{hash},
                 int64_t{qzserver::password_iterations}});
        }
    });
}

// The same threads each run work(t) on their share of the clients.
template <class Work>
void each_thread(int threads, Work work) {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) ts.emplace_back(work, t);
    for (auto& th : ts) th.join();
}

void BM_ServerLoad(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const int seconds = env_int("QZ_LOAD_SECONDS", 20);
    const bool pg = state.range(1) == 1;
    const bool chats = state.range(2) != 0;
    state.SetLabel(pg ? "postgresql" : "sqlite");
    if (pg && !std::getenv("QZ_TEST_POSTGRES")) {
        state.SkipWithError("no PostgreSQL cluster (QZ_TEST_POSTGRES)");
        return;
    }
    qztest::PeerOptions o;
    o.postgresql = pg;
    o.before_start = [&](const std::filesystem::path& data) { add_accounts(data, clients); };
    auto peer = qztest::Peer::start(o);
    const double rss_idle = qztest::rss_kib(peer->pid());

    for (auto _ : state) {
        std::vector<Client> cs(static_cast<size_t>(clients));
        std::atomic<int> failed_clients{0};
        std::atomic<int> failed{0};
        std::atomic<long> polls{0};
        std::atomic<long> chats_sent{0};
        std::atomic<int> held{0};
        std::atomic<int64_t> login_us{0};
        std::atomic<int64_t> latest_us{0};
        Samples replies, lateness;
        const int threads = (clients + clients_per_thread - 1) / clients_per_thread;
        each_thread(threads, [&](int t) {
            for (int i = t; i < clients; i += threads) {
                auto t0 = clock_type::now();
                bool ok = login(cs[static_cast<size_t>(i)], *peer, i);
                login_us += us_since(t0);
                ok ? ++held : ++failed_clients;
            }
        });
        const double cpu0 = qztest::cpu_seconds(peer->pid());
        auto db_cpu0 = database_cpu(*peer);
        const auto start = clock_type::now();
        const auto end = start + std::chrono::seconds(seconds);
        each_thread(threads, [&](int t) {
            std::vector<int64_t> my_replies, my_lateness;
            // Spread the clients over the 2-second period.
            auto due = [&](int i, int round) {
                return start + std::chrono::milliseconds(2000L * i / clients) +
                       std::chrono::seconds(2) * round;
            };
            for (int round = 0; due(t, round) < end; ++round) {
                for (int i = t; i < clients; i += threads) {
                    Client& c = cs[static_cast<size_t>(i)];
                    if (!c.in) continue;
                    auto when = due(i, round);
                    if (when >= end) break;
                    std::this_thread::sleep_until(when);
                    auto late = us_since(when);
                    my_lateness.push_back(late);
                    for (auto seen = latest_us.load(); late > seen;)
                        if (latest_us.compare_exchange_weak(seen, late)) break;
                    try {
                        int32_t neighbour = first_user + (i + 1) % clients;
                        bool chat_round = chats && (round + i) % 5 == 4;
                        auto t0 = clock_type::now();
                        bool ok = poll(c);
                        my_replies.push_back(us_since(t0));
                        ++polls;
                        if (ok && chat_round) {
                            t0 = clock_type::now();
                            ok = chat(c, neighbour);
                            my_replies.push_back(us_since(t0));
                            ++chats_sent;
                        }
                        if (!ok) ++failed;
                    } catch (...) {
                        ++failed;
                        close_client(c);
                    }
                }
            }
            replies.add(my_replies);
            lateness.add(my_lateness);
        });
        const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
        const double rss = qztest::rss_kib(peer->pid());
        state.counters["connections"] = held.load();
        state.counters["failed_clients"] = failed_clients.load();
        state.counters["failed"] = failed.load();
        state.counters["polls_per_s"] = static_cast<double>(polls) / elapsed;
        state.counters["chats_per_s"] = static_cast<double>(chats_sent) / elapsed;
        state.counters["reply_p50_ms"] = replies.ms(0.5);
        state.counters["reply_p99_ms"] = replies.ms(0.99);
        state.counters["late_p50_ms"] = lateness.ms(0.5);
        state.counters["late_p99_ms"] = lateness.ms(0.99);
        state.counters["latest_poll_ms"] = static_cast<double>(latest_us.load()) / 1000;
        state.counters["server_cpu_pct"] =
            100.0 * (qztest::cpu_seconds(peer->pid()) - cpu0) / elapsed;
        // The database server's share: its processes that serve this work server.
        state.counters["database_cpu_pct"] =
            100.0 * cpu_since(db_cpu0, database_cpu(*peer)) / elapsed;
        state.counters["rss_mib"] = rss / 1024;
        state.counters["rss_per_client_kib"] = (rss - rss_idle) / clients;
        state.counters["login_ms"] = static_cast<double>(login_us.load()) / 1000 / clients;
        for (auto& c : cs) close_client(c);
    }
}

constexpr int friends_each = 50;

// User i lists the friends_each users after it, so each login is told to the users before it.
void add_friends(const std::filesystem::path& data, int users) {
    auto db = qztest::open_store(data);
    db->transaction([&] {
        std::string rows;
        int in_rows = 0;
        auto flush = [&] {
            if (rows.empty()) return;
            db->execute(
                "insert into t_friend (user_id, div_id, friend_group_id, friend_server_id,"
                " friend_div_id, friend_user_id) values " +
                rows);
            rows.clear();
            in_rows = 0;
        };
        for (int i = 0; i < users; ++i) {
            for (int k = 1; k <= friends_each && k < users; ++k) {
                if (!rows.empty()) rows += ", ";
                rows += "(" + std::to_string(first_user + i) + ", '110000', 1, 1, '110000', " +
                        std::to_string(first_user + (i + k) % users) + ")";
                if (++in_rows == 500) flush();
            }
        }
        flush();
    });
}

void BM_LoginStorm(benchmark::State& state) {
    const int users = static_cast<int>(state.range(0));
    const bool friends = state.range(1) != 0;
    const bool pg = state.range(2) == 1;
    state.SetLabel(std::string(pg ? "postgresql" : "sqlite") +
                   (friends ? ", 50 friends each" : ", no friends"));
    if (pg && !std::getenv("QZ_TEST_POSTGRES")) {
        state.SkipWithError("no PostgreSQL cluster (QZ_TEST_POSTGRES)");
        return;
    }
    qztest::PeerOptions o;
    o.postgresql = pg;
    o.before_start = [&](const std::filesystem::path& data) {
        add_accounts(data, users);
        if (friends) add_friends(data, users);
    };
    auto peer = qztest::Peer::start(o);
    for (auto _ : state) {
        std::vector<Client> cs(static_cast<size_t>(users));
        std::atomic<int> failed{0};
        Samples logins;
        const int threads = (users + clients_per_thread - 1) / clients_per_thread;
        const auto start = clock_type::now();
        each_thread(threads, [&](int t) {
            std::vector<int64_t> mine;
            for (int i = t; i < users; i += threads) {
                auto t0 = clock_type::now();
                if (!login(cs[static_cast<size_t>(i)], *peer, i)) ++failed;
                mine.push_back(us_since(t0));
            }
            logins.add(mine);
        });
        const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
        state.counters["failed_clients"] = failed.load();
        state.counters["all_in_s"] = elapsed;
        state.counters["logins_per_s"] = users / elapsed;
        state.counters["login_p50_ms"] = logins.ms(0.5);
        state.counters["login_p99_ms"] = logins.ms(0.99);
        state.counters["login_worst_ms"] = logins.ms(1);
        for (auto& c : cs) close_client(c);
    }
}

void storm_sizes(benchmark::internal::Benchmark* b) {
    const int n = env_int("QZ_STORM_USERS", 2000);
    for (int pg : {0, 1}) b->Args({n, 0, pg})->Args({n, 1, pg});
}

BENCHMARK(BM_LoginStorm)
    ->Apply(storm_sizes)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void load_sizes(benchmark::internal::Benchmark* b) {
    if (int n = env_int("QZ_LOAD_CLIENTS", 0); n > 0) {
        b->Args({n, 0, 1})->Args({n, 1, 1});
        return;
    }
    b->Args({2000, 0, 1})->Args({10000, 0, 1})->Args({10000, 0, 0})->Args({2000, 1, 1});
}

BENCHMARK(BM_ServerLoad)->Apply(load_sizes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
