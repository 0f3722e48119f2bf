// Feeds a work server (demo data, no directory) one connection's worth of client bytes. The
// first byte picks how far the harness takes the connection before the fuzzed bytes follow:
// 0 nothing (the bytes are the whole stream, frame headers included), 1 the key handshake,
// 2 the handshake and a login, 3 as 2 and then an attach on a second connection. After the
// opening the rest is cut into frames: two bytes of length, then that many bytes of body.
// So the handshake, login and attach, the remote-SQL requests and the file-store steps all
// meet hostile input.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "server/init.h"
#include "server/net/crypto.h"
#include "server/net/peer_link.h"
#include "server/net/wire.h"
#include "server/store/database.h"
#include "server/work/work_server.h"
#include "wsclient/frame.h"

namespace {

struct Harness {
    Harness() {
        char tmpl[] = "/tmp/qzfuzz-work-XXXXXX";
        data = ::mkdtemp(tmpl);
        qzserver::InitOptions init;
        init.data = data;
        init.role = "work";
        init.demo = true;
        qzserver::init_data(init);
        // server_id, division, user code, password, name: the first account is ours.
        std::ifstream accounts(data / "demo-accounts.txt");
        std::string line;
        std::getline(accounts, line);
        std::istringstream fields(line);
        std::string id;
        std::getline(fields, id, '\t');
        std::getline(fields, division, '\t');
        std::getline(fields, user_code, '\t');
        std::getline(fields, password, '\t');
        // One hashing round for this account, so that a login costs the fuzzer little.
        {
            auto db = qzserver::Database::open(data / "work.db", false);
            auto salt =
                db->query("select pwd_salt from qz_account where div = ?1 and user_code = ?2",
                          {division, user_code});
            if (salt.empty()) std::abort();
            std::string hash = qzserver::pbkdf2_sha256(qzserver::md5_hex(password),
                                                       qzserver::text_of(salt[0][0]), 1);
            db->execute(
                "update qz_account set pwd_hash = ?1, pwd_iterations = 1 where div = ?2 and"
                " user_code = ?3",
                {qzserver::Blob{hash}, division, user_code});
        }
        qzserver::WorkOptions o;
        o.data = data;
        o.second_login = qzserver::SecondLogin::replace;
        service = std::make_unique<qzserver::WorkService>(o);
    }
    ~Harness() {
        service.reset();
        std::error_code ec;
        std::filesystem::remove_all(data, ec);
    }
    std::filesystem::path data;
    std::string division, user_code, password;
    std::unique_ptr<qzserver::WorkService> service;
    qzserver::Admission admission{qzserver::ConnectionLimits{}};
};

Harness& harness() {
    static Harness h;
    return h;
}

// One connection: the server serves one end on its own thread; the client end is returned.
struct Served {
    Served() {
        int fd[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) std::abort();
        client = fd[0];
        server = fd[1];
        int big = 4 << 20;
        ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        ticket = harness().admission.admit("127.0.0.1");
        thread = std::thread([this] {
            harness().service->serve(server, *ticket);
            ::shutdown(server, SHUT_RDWR);
        });
    }
    ~Served() {
        ::shutdown(client, SHUT_WR);
        // Whatever the server still answers is read and dropped, so it never waits on us.
        char sink[4096];
        while (::recv(client, sink, sizeof sink, 0) > 0) {
        }
        thread.join();
        ::close(client);
        ::close(server);
    }
    int client = -1, server = -1;
    std::unique_ptr<qzserver::Admission::Ticket> ticket;
    std::thread thread;
};

std::string encrypted(const qzserver::Halves& h, const std::string& plain) {
    std::string block = plain;
    block.resize((plain.size() + 1 + 15) / 16 * 16, '\0');
    return qzserver::aes128_cbc_encrypt(h.client + h.server, block);
}

bool log_in(int fd, const qzserver::Halves& h) {
    qzserver::Reply plain;
    const Harness& a = harness();
    plain.string(a.division).string(a.user_code).string(qzserver::md5_hex(a.password)).int32(0);
    qzserver::Reply body;
    body.int32(1).int16(1).int32(static_cast<int32_t>(plain.body().size()));
    body.raw(encrypted(h, plain.body()));
    if (!body.send(fd, 1 << 20)) return false;
    try {
        qzserver::FrameReader in(fd, 1024);
        return in.int32() == 2;
    } catch (...) {
        return false;
    }
}

bool attach(int fd, const qzserver::Halves& own, const qzserver::Halves& session) {
    qzserver::Reply plain;
    plain.string(session.server).string(session.client);
    qzserver::Reply body;
    body.int32(1).int16(2).int32(24).raw(encrypted(own, plain.body()));
    if (!body.send(fd, 1 << 20)) return false;
    try {
        qzserver::FrameReader in(fd, 1024);
        return in.int32() == 2;
    } catch (...) {
        return false;
    }
}

// Sends the rest of the input as frames of the lengths it gives.
void send_frames(int fd, const uint8_t* data, size_t size) {
    while (size >= 2) {
        size_t n = std::min<size_t>(size - 2, (size_t{data[0]} << 8) | data[1]);
        qzserver::Reply frame;
        frame.raw(std::string(reinterpret_cast<const char*>(data + 2), n));
        if (!frame.send(fd, 1 << 20)) return;
        data += 2 + n;
        size -= 2 + n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int opening = data[0] % 4;
    ++data;
    --size;
    Served first;
    if (opening == 0) {
        wsclient::send_all(first.client, data, size);
        return 0;
    }
    auto halves = qzserver::offer_handshake(first.client);
    if (!halves) return 0;
    if (opening == 1) {
        send_frames(first.client, data, size);
        return 0;
    }
    if (!log_in(first.client, *halves)) return 0;
    if (opening == 2) {
        send_frames(first.client, data, size);
        return 0;
    }
    Served second;
    auto own = qzserver::offer_handshake(second.client);
    if (own && attach(second.client, *own, *halves)) send_frames(second.client, data, size);
    return 0;
}
