// Load on one work server: many clients log in and poll every 2 seconds, and every fifth
// poll a client also sends a chat message to its neighbour, for a bounded time.
// Reports connections held, polls per second, failed exchanges and the server's CPU time and
// resident memory, and the mean time of one login. QZ_LOAD_CLIENTS (200) and QZ_LOAD_SECONDS
// (20) change the size. Argument 0 runs the server on SQLite, 1 on PostgreSQL, whose own
// processes' CPU is database_cpu_pct.
//
// 2000 clients for 20 s, Release, on a shared 15-core machine under heavy load: both stores
// held all 2000 connections with no failed exchange at about 1000 polls/s; the work server
// took 23% of a core on SQLite and 15% on PostgreSQL, plus 35% in the database's processes
// (2.2 times SQLite's CPU in all); resident memory at the end 81 MiB on SQLite, 64 MiB on
// PostgreSQL (0.79, SQLite's page cache lives in the server).
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "peers.h"
#include "proc_stats.h"
#include "server/accounts.h"
#include "server/crypto.h"
#include "server/database.h"
#include "server/peer_link.h"
#include "server/wire.h"

namespace {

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

struct Client {
    int fd = -1;
    int32_t user_id = 0;
    std::unique_ptr<qzserver::FrameReader> in;
};

bool login(Client& c, const qztest::Peer& p, int i) {
    c.fd = qzserver::connect_to(p.host(), p.port(), 30);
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

void BM_ServerLoad(benchmark::State& state) {
    const int clients = env_int("QZ_LOAD_CLIENTS", 200);
    const int seconds = env_int("QZ_LOAD_SECONDS", 20);
    const bool pg = state.range(0) == 1;
    state.SetLabel(pg ? "postgresql" : "sqlite");
    if (pg && !std::getenv("QZ_TEST_POSTGRES")) {
        state.SkipWithError("no PostgreSQL cluster (QZ_TEST_POSTGRES)");
        return;
    }
    qztest::PeerOptions o;
    o.demo = true;
    o.postgresql = pg;
    o.before_start = [&](const std::filesystem::path& data) {
        auto db = qztest::open_store(data);
        qzserver::Accounts accounts(*db);
        db->transaction([&] {
            for (int i = 0; i < clients; ++i) {
                qzserver::Account a;
                a.user_id = 100000 + i;
                a.division = "110000";
                a.user_code = "load" + std::to_string(i);
                a.user_name = "load";
                accounts.add(a, qzserver::md5_hex("load"));
            }
        });
    };
    auto peer = qztest::Peer::start(o);

    for (auto _ : state) {
        std::vector<Client> cs(static_cast<size_t>(clients));
        std::atomic<int> failed{0};
        std::atomic<long> polls{0};
        std::atomic<int> held{0};
        auto logins_start = std::chrono::steady_clock::now();
        for (int i = 0; i < clients; ++i) {
            if (login(cs[static_cast<size_t>(i)], *peer, i))
                ++held;
            else
                ++failed;
        }
        double login_ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - logins_start)
                              .count() /
                          clients;
        double cpu0 = qztest::cpu_seconds(peer->pid());
        auto db_cpu0 = database_cpu(*peer);
        double rss0 = qztest::rss_kib(peer->pid());
        auto start = std::chrono::steady_clock::now();
        auto end = start + std::chrono::seconds(seconds);
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] {
                Client& c = cs[static_cast<size_t>(i)];
                if (!c.in) return;
                int32_t neighbour = 100000 + (i + 1) % clients;
                // Spread the clients over the 2-second period.
                auto next = start + std::chrono::milliseconds(2000L * i / clients);
                for (int n = 0; next < end; ++n) {
                    std::this_thread::sleep_until(next);
                    try {
                        bool ok = poll(c) && (n % 5 != 4 || chat(c, neighbour));
                        if (!ok) ++failed;
                        ++polls;
                    } catch (...) {
                        ++failed;
                        return;
                    }
                    next += std::chrono::seconds(2);
                }
            });
        }
        for (auto& t : threads) t.join();
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["connections"] = held.load();
        state.counters["login_ms"] = login_ms;
        state.counters["polls_per_s"] = static_cast<double>(polls) / elapsed;
        state.counters["failed"] = failed.load();
        state.counters["server_cpu_pct"] = 100.0 * (qztest::cpu_seconds(peer->pid()) - cpu0) / elapsed;
        // The database server's share: its processes that serve this work server.
        state.counters["database_cpu_pct"] =
            100.0 * cpu_since(db_cpu0, database_cpu(*peer)) / elapsed;
        state.counters["rss_start_kib"] = rss0;
        state.counters["rss_end_kib"] = qztest::rss_kib(peer->pid());
        for (auto& c : cs) {
            if (c.fd >= 0) ::close(c.fd);
        }
    }
}

BENCHMARK(BM_ServerLoad)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
