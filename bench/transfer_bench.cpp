// Upload, download and file_md5 against the floor of a protocol that hashes every byte:
// md5sum of the same file and a raw loopback copy of its bytes, all measured in this run.
// Also sweeps the server's block size, and reports peak memory of client and server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "platform/prompts.h"
#include "platform/text.h"
#include "transfer/download.h"
#include "transfer/local_files.h"
#include "transfer/upload.h"
#include "wsclient/config_store.h"
#include "wsclient/crypto.h"
#include "wsclient/session.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the steady clock, so a change of the system time during a run can't distort a figure. If f
// throws, the exception passes through and no time is returned.
double seconds_of(const std::function<void()>& f) {
    auto t = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The generator has a fixed seed, so a given size yields the same bytes on every run. The chunk
// holds 2^17 eight-byte words, 1 MiB, and is refilled before each write; the last write is trimmed
// to what is left, and size 0 leaves an empty file.
void make_file(const fs::path& p, size_t size) {
    std::mt19937_64 g(1);
    std::vector<uint64_t> chunk(1 << 17);
    std::ofstream out(p, std::ios::binary);
    for (size_t done = 0; done < size;) {
        for (auto& v : chunk) v = g();
        size_t n = std::min(size - done, chunk.size() * 8);
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

// The figure includes starting the shell and the md5sum process. A failing command is reported on
// stderr, but its time is still returned.
double md5sum_seconds(const fs::path& p) {
    return seconds_of([&] {
        std::string cmd = "md5sum '" + p.string() + "' > /dev/null";
        if (std::system(cmd.c_str()) != 0) std::cerr << "md5sum failed\n";
    });
}

// The file's bytes from the page cache through loopback TCP into a new file.
double raw_copy_seconds(const fs::path& from, const fs::path& to) {
    // The listener is set up outside the timed part. The port stays 0 in the address, so the
    // kernel picks a free one, and getsockname writes it back into a for the connect below.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    return seconds_of([&] {
        // Receiving and writing run on their own thread while this one reads and sends; one thread
        // doing both in turn could block once the socket buffers fill.
        std::thread receiver([&] {
            int s = ::accept(listener, nullptr, nullptr);
            int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            std::vector<char> buf(256 * 1024);
            ssize_t n;
            while ((n = ::recv(s, buf.data(), buf.size(), 0)) > 0)
                if (::write(fd, buf.data(), static_cast<size_t>(n)) != n) break;
            ::close(fd);
            ::close(s);
        });
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int fd = ::open(from.c_str(), O_RDONLY);
        std::vector<char> buf(256 * 1024);
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0)
            ::send(s, buf.data(), static_cast<size_t>(n), 0);
        ::close(fd);
        ::close(s);
        // The sender's socket must be closed before this join: that close makes the receiver's
        // recv return 0 and ends its loop. Joining inside the timed part counts the last writes
        // too.
        receiver.join();
        ::close(listener);
    });
}

// Reads the VmHWM line, the kernel's high-water mark of resident memory in KiB. The prefix is six
// characters long, and stol skips the blanks after it and stops at the unit. Gives -1 if the
// process is gone or the line is absent.
long peak_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

struct Run {
    double up = 0, down = 0;
    long server_peak = 0;
};

// Starts a server of its own for each call, so the peak belongs to this block size alone. A block
// of 0 adds no transblock row and leaves the server's configuration as it comes. A failed transfer
// is only reported on stderr; its times are still returned.
Run transfer_run(const fs::path& file, const fs::path& dir, int block) {
    qztest::PeerOptions o;
    if (block > 0)
        o.before_start = [block](const fs::path& d) {
            sqlite3* db;
            sqlite3_open((d / "work.db").c_str(), &db);
            std::string q =
                "insert into sys_config values ('transblock', '" + std::to_string(block) + "')";
            sqlite3_exec(db, q.c_str(), nullptr, nullptr, nullptr);
            sqlite3_close(db);
        };
    auto server = qztest::Peer::start(o);
    const auto& a = server->account("zhangsan");
    auto& s = wsclient::new_session_connection(server->host(), server->port());
    s.open_session(a.division, platform::gbk(a.user_code), wsclient::md5_hex(a.password));
    Run r;
    int32_t id = -1;
    // The upload has to come first, because the id it returns names the file to download. A
    // negative id counts as failure in the check below.
    r.up = seconds_of([&] { id = transfer::upload_file(nullptr, file.string(), nullptr, 0); });
    fs::path out = dir / ("down-" + std::to_string(block));
    fs::create_directories(out);
    int rc = -1;
    r.down = seconds_of(
        [&] { rc = transfer::download_file(nullptr, id, out.string(), nullptr, nullptr, 0); });
    if (id < 0 || rc != 0) std::cerr << "transfer failed\n";
    // Read while the server object is still alive, since the /proc entry disappears with the
    // process.
    r.server_peak = peak_kib(server->pid());
    fs::remove_all(out);
    wsclient::end_session_connection();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    // The file's size in MiB: the first argument that is no option (`./run bench` passes the
    // runner's options to every benchmark), else QZ_TRANSFER_MIB, else 256.
    const char* env = std::getenv("QZ_TRANSFER_MIB");
    // Text that isn't a number parses as 0, so it falls back to 256 just as an explicit 0 does.
    size_t mib = env ? std::strtoul(env, nullptr, 10) : 256;
    if (mib == 0) mib = 256;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        char* end = nullptr;
        // The whole argument must be a number: "64" gives 64, while "64x" leaves end on the x and
        // exits with 2, as does "0". Later arguments are not looked at.
        mib = std::strtoul(argv[i], &end, 10);
        if (*end != '\0' || mib == 0) {
            std::fprintf(stderr, "usage: transfer_bench [MiB]\n");
            return 2;
        }
        break;
    }
    // The process id in the name keeps benchmarks running at the same time out of each other's
    // files.
    fs::path dir = fs::temp_directory_path() / ("qz-transfer-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    wsclient::set_current_config(std::make_unique<wsclient::ConfigStore>(dir.string()));
    platform::RecordingPrompts quiet;
    platform::install_prompts(&quiet);
    fs::path file = dir / "data.bin";
    make_file(file, mib << 20);
    // A high-water mark doesn't drop when memory is freed, so this must be taken before the first
    // transfer; the later reading then shows how much the transfers raised it.
    long client_before = peak_kib(::getpid());

    md5sum_seconds(file);  // warm the page cache
    double md5sum = md5sum_seconds(file);
    double copy = raw_copy_seconds(file, dir / "copy.bin");
    fs::remove(dir / "copy.bin");
    char out[32];
    double own_md5 = seconds_of([&] { transfer::file_md5(file.string(), out); });

    std::printf("file %zu MiB\nmd5sum %.3f s, raw loopback copy %.3f s, file_md5 %.3f s\n", mib,
                md5sum, copy, own_md5);
    std::printf("block size sweep (upload s / download s, server peak KiB):\n");
    Run chosen;
    for (int block : {16 << 10, 64 << 10, 256 << 10, 1 << 20, 4 << 20}) {
        Run r = transfer_run(file, dir, block);
        std::printf("  %7d: %.3f / %.3f  %ld\n", block, r.up, r.down, r.server_peak);
    }
    chosen = transfer_run(file, dir, 0);
    long client_after = peak_kib(::getpid());
    // An upload is held against two hashing passes plus one copy, a download against one pass plus
    // the copy. With md5sum at 0.5 s and the copy at 0.2 s the floors are 1.2 s and 0.7 s, so an
    // upload of 1.8 s has ratio 1.50.
    double up_floor = 2 * md5sum + copy, down_floor = md5sum + copy;
    std::printf(
        "default block: upload %.3f s (floor %.3f, ratio %.2f), download %.3f s (floor %.3f, "
        "ratio %.2f)\n",
        chosen.up, up_floor, chosen.up / up_floor, chosen.down, down_floor,
        chosen.down / down_floor);
    std::printf("file_md5 ratio to md5sum %.2f\n", own_md5 / md5sum);
    std::printf("peak memory: client %ld KiB before transfers, %ld KiB after; server %ld KiB\n",
                client_before, client_after, chosen.server_peak);
    // Both registrations are undone before main returns, because quiet is a local object and the
    // configuration store was given the directory removed below.
    wsclient::set_current_config(nullptr);
    platform::install_prompts(nullptr);
    fs::remove_all(dir);
    return 0;
}
