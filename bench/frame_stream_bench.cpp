// FrameStream throughput over a socket pair against a plain send/recv loop that moves the
// same bytes in chunks of the same size. The ratio of the two is the figure to watch.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <thread>
#include <vector>

#include "wsclient/frame.h"

namespace {

constexpr size_t message_size = 16 << 20;  // one large write per iteration

// Each benchmark makes one pair and keeps it for all its iterations, so socket creation stays
// outside the timed loop. fd[0] is written to and fd[1] read from.
struct Pair {
    Pair() {
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
        int big = 4 << 20;
        for (int f : fd) {
            ::setsockopt(f, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
            ::setsockopt(f, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        }
    }
    ~Pair() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    int fd[2];
};

void frame_stream(benchmark::State& state) {
    const int32_t capacity = static_cast<int32_t>(state.range(0));
    std::vector<uint8_t> data(message_size, 0x5A), got(message_size);
    Pair p;
    for (auto _ : state) {
        // The reader has to run alongside the writer: 16 MiB is more than the 4 MiB buffers asked
        // for, so a blocking write with no reader would never finish.
        std::thread reader([&] {
            wsclient::FrameStream in(p.fd[1], capacity);
            in.read_bytes(got.data(), got.size());
        });
        wsclient::FrameStream out(p.fd[0], capacity);
        out.write_bytes(data.data(), data.size());
        // Must come before the join. The reader returns once it has the full 16 MiB, so a tail
        // still held in the stream would leave both threads waiting.
        out.flush();
        reader.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message_size));
}

void plain_socket(benchmark::State& state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(message_size, 0x5A), got(message_size);
    Pair p;
    for (auto _ : state) {
        std::thread reader([&] {
            // Both loops clip the last chunk to what is left. With the sizes used here it never
            // shortens: 16 MiB is 4096 chunks of 4096 bytes, or 16 of 1 MiB.
            for (size_t done = 0; done < got.size(); done += chunk)
                wsclient::recv_all(p.fd[1], got.data() + done, std::min(chunk, got.size() - done));
        });
        for (size_t done = 0; done < data.size(); done += chunk)
            wsclient::send_all(p.fd[0], data.data() + done, std::min(chunk, data.size() - done));
        reader.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message_size));
}

}  // namespace

BENCHMARK(frame_stream)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(plain_socket)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK_MAIN();
