// Idle cost of a logged-in client: the polling thread against a real work server with no
// traffic. Reports the client process's CPU share of one core and its resident memory at the
// start and end of the run. QZ_IDLE_SECONDS sets the length (default 60; 600 for the
// ten-minute figure).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "peers.h"
#include "platform/messages.h"
#include "platform/prompts.h"
#include "platform/text.h"
#include "proc_stats.h"
#include "shell/poller.h"
#include "wsclient/config_store.h"
#include "wsclient/connection.h"
#include "wsclient/crypto.h"
#include "wsclient/services.h"
#include "wsclient/session.h"

namespace {

// User plus system time of the whole process, so the polling thread's work counts although the
// calling thread takes the reading. Only the difference between two calls is of use.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_IdlePolling(benchmark::State& state) {
    const char* env = std::getenv("QZ_IDLE_SECONDS");
    int seconds = env ? std::atoi(env) : 60;
    auto peer = qztest::Peer::start();
    char tmpl[] = "/tmp/qzidle.XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    // The configuration, the prompts and the session are process-wide and set up once, outside the
    // loop. The end of the function takes them down again, the session first and the directory
    // last.
    wsclient::set_current_config(std::make_unique<wsclient::ConfigStore>(dir));
    wsclient::install_services();
    platform::RecordingPrompts prompts;
    platform::install_prompts(&prompts);
    const auto& a = peer->account("zhangsan");
    auto& session = wsclient::new_session_connection(peer->host(), peer->port());
    session.open_session(platform::gbk(a.division), a.user_code,
                         wsclient::stored_password_form(a.password));
    wsclient::current_config()->set("ServerInfo@div", platform::gbk(a.division));
    // Declared before the poller, which holds its address, so it outlives every poller made in the
    // loop.
    platform::RecordingTarget main_window;

    for (auto _ : state) {
        shell::Poller poller(session, {&main_window, nullptr, {}, {}});
        poller.start();
        std::this_thread::sleep_for(std::chrono::seconds(2));  // first polls, buffers made
        double rss_start = qztest::rss_kib(::getpid());
        // Read after the two-second warm-up, so the start of polling counts neither in the CPU
        // share nor in the growth of memory.
        double cpu0 = cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = cpu_seconds() - cpu0;
        double rss_end = qztest::rss_kib(::getpid());
        // Stopped before the counters are filled, so that the recorded messages are taken when
        // polling is over.
        poller.stop();
        state.counters["seconds"] = wall;
        // For example, 0.3 CPU seconds over 60 seconds of wall time give 0.5. Threads busy on
        // several cores at once could pass 100.
        state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
        state.counters["rss_start_kib"] = rss_start;
        state.counters["rss_end_kib"] = rss_end;
        // Unlike the CPU share, this takes in the warm-up as well, and the boxes below go back to
        // before the login.
        state.counters["messages"] = static_cast<double>(main_window.take().size());
        state.counters["boxes"] = static_cast<double>(prompts.boxes().size());
    }
    wsclient::end_session_connection();
    wsclient::set_current_config(nullptr);
    platform::install_prompts(nullptr);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IdlePolling)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
