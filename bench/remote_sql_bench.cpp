// Remote SQL on loopback against the same statements run directly on the server's SQLite
// file: round trips of a one-row prepared query, and rows per second of a 100 000-row result.
//
// A remote prepared query is a whole exchange: a new TCP connection, the key handshake, the
// encrypted attach, the request and its reply, and the close (the client opens one attached
// connection per request). A remote large result adds the text encoding of every cell, the
// 0x10004 chunks, their decoding into the client's result set and the copies on both sides.
//
// Figures move with the machine's load, so compare a remote figure only with the direct one
// of the same run. On a shared 15-core machine, Release build, one run with a load average of
// about 30 (2026-12):
//   one-row prepared query: remote 417 round trips/s, direct 108 k/s, a ratio of about 260;
//     BM_AttachOnly (1.8 ms) is nearly all of the remote 2.4 ms: the new connection, its
//     handshake, encrypted attach, server thread and close; the request itself and its
//     17 us of SQL are the rest. On an idle machine the attach is about 0.6 ms and the ratio
//     some 40-50. Before the client set TCP_NODELAY a round trip took 44 ms, the peer's
//     delayed acknowledgement of a frame sent as header and body in two sends.
//   100 000-row result (two text columns): remote 1.2-1.4 M rows/s, direct 2.1-2.4 M rows/s,
//     a ratio of about 1.7: the server's run is the direct run, and on top come the cell
//     encoding into 256 KiB chunks and the client's decoding of 200 000 cells into strings;
//     the wire itself is a few MB on loopback.
//
// Each benchmark runs on SQLite (argument 0) and on PostgreSQL (1, a Unix socket to the
// cluster ./run bench starts), in the same run. Three runs under heavy load (load average
// 80-100): the direct one-row query is some 9-10 times slower on PostgreSQL (9-11 k/s against
// 93-102 k/s: a round trip to the database's process each time); remote, where the new
// connection dominates, the two stay within the noise of each other (PostgreSQL at 0.55-1.1
// of SQLite). The direct 100 000-row result runs on PostgreSQL at 0.63-0.79 of SQLite's
// rate, remote at 0.62-1.1.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "peers.h"
#include "platform/prompts.h"
#include "server/store/database.h"
#include "wsclient/config_store.h"
#include "wsclient/connection.h"
#include "wsclient/crypto.h"
#include "wsclient/query.h"
#include "wsclient/session.h"

namespace {

constexpr int big_rows = 100'000;
const char* const one_row_sql = "select v from sys_config where k = :1";
// The rows are the logged-in user's own: on PostgreSQL no other user's are visible.
const char* const big_sql =
    "select key, value from sys_ini where div = '110000' and user_id = '1001'";

// One server per store with a large table, for the whole run; the client core is logged in
// on the server of the store a benchmark measures (argument 0: SQLite, 1: PostgreSQL, which
// needs the cluster ./run bench starts).
struct World {
    World() {
        char tmpl[] = "/tmp/qzsqlbench.XXXXXX";
        dir = ::mkdtemp(tmpl);
        platform::install_prompts(&prompts);
        wsclient::set_current_config(std::make_unique<wsclient::ConfigStore>(dir));
        // Made now, the client core's session and query tables outlive this world at exit,
        // when its destructor ends them.
        wsclient::reset_query_tables();
        wsclient::end_session_connection();
    }
    ~World() {
        wsclient::reset_query_tables();
        wsclient::end_session_connection();
        wsclient::set_current_config(nullptr);
        platform::install_prompts(nullptr);
        std::filesystem::remove_all(dir);
    }
    // False when the store cannot be had here.
    bool use(benchmark::State& state) {
        bool pg = state.range(0) == 1;
        state.SetLabel(pg ? "postgresql" : "sqlite");
        if (pg && !std::getenv("QZ_TEST_POSTGRES")) {
            state.SkipWithError("no PostgreSQL cluster (QZ_TEST_POSTGRES)");
            return false;
        }
        Store& s = stores[pg ? 1 : 0];
        if (!s.peer) {
            qztest::PeerOptions o;
            o.postgresql = pg;
            o.before_start = [](const std::filesystem::path& dir) {
                auto db = qztest::open_store(dir);
                db->transaction([&] {
                    for (int i = 0; i < big_rows; ++i)
                        db->execute("insert into sys_ini values ('110000', '1001', ?1, ?2)",
                                    {"zhangsanConfig#k" + std::to_string(i), std::string(24, 'v')});
                });
            };
            s.peer = qztest::Peer::start(o);
            s.direct = qztest::open_store(*s.peer);
        }
        if (current != &s) {
            wsclient::reset_query_tables();
            wsclient::end_session_connection();
            const auto& a = s.peer->account("zhangsan");
            auto& session = wsclient::new_session_connection(s.peer->host(), s.peer->port());
            wsclient::RequestLock lock(session);
            session.open_session(a.division, a.user_code,
                                 wsclient::stored_password_form(a.password));
            current = &s;
        }
        return true;
    }
    struct Store {
        std::unique_ptr<qztest::Peer> peer;
        std::unique_ptr<qzserver::Database> direct;
    };
    Store stores[2];
    Store* current = nullptr;
    platform::RecordingPrompts prompts;
    std::string dir;
};

World& world() {
    static World w;
    return w;
}

void BM_OneRowPreparedQuery_Remote(benchmark::State& state) {
    World& w = world();
    if (!w.use(state)) return;
    const std::string key = "appversion";
    for (auto _ : state) {
        int32_t st = wsclient::prepare("000:0000", "", one_row_sql);
        wsclient::bind(st, 0,
                       wsclient::BindValue::of_text(key.data(), static_cast<int32_t>(key.size())));
        int32_t r = wsclient::execute_query(st, nullptr);
        benchmark::DoNotOptimize(wsclient::result_set(r).cell(0, 0));
        wsclient::query_tables().results.release(r);
    }
    (void)w;
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OneRowPreparedQuery_Direct(benchmark::State& state) {
    World& w = world();
    if (!w.use(state)) return;
    for (auto _ : state) {
        auto rows = w.current->direct->query("select v from sys_config where k = ?1",
                                             {std::string("appversion")});
        benchmark::DoNotOptimize(rows);
    }
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The connection part of a remote request alone: connect, handshake, attach, close.
void BM_AttachOnly(benchmark::State& state) {
    if (!world().use(state)) return;
    for (auto _ : state) benchmark::DoNotOptimize(wsclient::attached_connection());
}

void BM_LargeResult_Remote(benchmark::State& state) {
    if (!world().use(state)) return;
    for (auto _ : state) {
        int32_t r = wsclient::query("000:0000", "000000", big_sql);
        if (wsclient::result_set(r).rows != big_rows) state.SkipWithError("wrong row count");
        wsclient::query_tables().results.release(r);
    }
    state.counters["rows_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * big_rows, benchmark::Counter::kIsRate);
}

void BM_LargeResult_Direct(benchmark::State& state) {
    World& w = world();
    if (!w.use(state)) return;
    for (auto _ : state) {
        auto rows = w.current->direct->query(big_sql);
        if (rows.size() != big_rows) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * big_rows, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_OneRowPreparedQuery_Remote)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_OneRowPreparedQuery_Direct)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_AttachOnly)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_LargeResult_Remote)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeResult_Direct)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
