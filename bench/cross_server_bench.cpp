// A chat to a user of the other work server against a chat to a user of the same server, from
// one logged-in client, taken in turns in the same run so that both meet the same machine.
// Reports the mean time of each and their ratio, and beside them the mean of a bare round trip
// to the server (a keep-alive): the least one more hop, sender's server to receiver's, can
// add. The medians beside the means show how much of a difference is a few stalls of a busy
// machine, which a chat across two processes meets twice as often. QZ_CHAT_ROUNDS (200)
// changes the count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "peers.h"
#include "raw_client.h"

namespace {

// One chat through the sender's server; true when it was accepted.
bool chat(servertest::RawClient& c, int32_t from_server, const std::string& from_division,
          int32_t from_user, int32_t to_server, const std::string& to_division, int32_t to_user) {
    if (!c.send(qzserver::Reply().int32(0x50001))) return false;
    qzserver::Reply f;
    f.int32(to_server).string(to_division).int32(to_user);
    f.int32(from_server).string(from_division).int32(from_user).string("bench");
    f.string(std::string("\0\x01", 2) + "bench").int32(0).int32(0);
    if (!c.send(f)) return false;
    return c.in().int32() == 1 && c.in().int32() > 0;
}

bool keep_alive(servertest::RawClient& c) {
    return c.send(qzserver::Reply().int32(0x5001A)) && c.in().int32() == 1;
}

void BM_ChatOtherServerVsSameServer(benchmark::State& state) {
    const char* env = std::getenv("QZ_CHAT_ROUNDS");
    const int rounds = env ? std::atoi(env) : 200;
    auto net = qztest::start_network();
    const auto& me = net.work1->account("zhangsan");
    const auto& near = net.work1->account("lisi");
    const auto& far = net.work2->account("zhangsan");
    servertest::RawClient c(*net.work1);
    if (!c.handshake() || c.login(me).status != 2) {
        state.SkipWithError("login failed");
        return;
    }
    const int32_t my_id = 1001, near_id = 1002, far_id = 2001;  // demo ids: server * 1000 + k

    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        clock::duration same{}, other{}, hop{};
        std::vector<clock::duration> sames, others;
        int failed = 0;
        for (int i = 0; i < rounds; ++i) {
            auto t0 = clock::now();
            failed += !chat(c, 1, me.division, my_id, 1, near.division, near_id);
            auto t1 = clock::now();
            failed += !chat(c, 1, me.division, my_id, 2, far.division, far_id);
            auto t2 = clock::now();
            failed += !keep_alive(c);
            auto t3 = clock::now();
            same += t1 - t0;
            other += t2 - t1;
            hop += t3 - t2;
            sames.push_back(t1 - t0);
            others.push_back(t2 - t1);
        }
        auto ms = [&](clock::duration d) {
            return std::chrono::duration<double, std::milli>(d).count() / rounds;
        };
        state.counters["same_ms"] = ms(same);
        state.counters["other_ms"] = ms(other);
        state.counters["other_over_same"] = ms(other) / ms(same);
        state.counters["round_trip_ms"] = ms(hop);
        auto median = [](std::vector<clock::duration>& v) {
            std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
            return std::chrono::duration<double, std::milli>(v[v.size() / 2]).count();
        };
        if (rounds > 0) state.counters["median_other_over_same"] = median(others) / median(sames);
        state.counters["failed"] = failed;
    }
}

BENCHMARK(BM_ChatOtherServerVsSameServer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
