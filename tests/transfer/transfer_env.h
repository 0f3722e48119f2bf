// Around every transfer test: the client environment, a connection attached to a server the
// test plays, a callback that records what it is told, and scratch files.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client_env.h"
#include "scripted_peer.h"
#include "thrown_code.h"
#include "transfer/progress.h"
#include "wsclient/connection.h"
#include "wsclient/crypto.h"
#include "wsclient/errors.h"

namespace tt {

using peer::Body;
using peer::Bytes;
using peer::Conn;
using peer::ScriptedPeer;

// The attach (any proof is taken), then body.
inline ScriptedPeer::Script attached(std::function<void(Conn&)> body) {
    return [body](Conn& c) {
        if (!c.handshake() || !c.frame()) return;
        c.send(Body{}.i32(wsclient::session_ok));
        body(c);
    };
}

inline std::unique_ptr<wsclient::WorkConnection> connect_to(uint16_t port) {
    auto c = std::make_unique<wsclient::WorkConnection>("127.0.0.1", port);
    wsclient::WorkConnection session("127.0.0.1", port);
    c->attach(session);
    return c;
}

// Records every call; answers 0 at call number stop_at (counting from 0), 1 otherwise.
struct Recorder {
    struct Call {
        int kind;
        int amount;
        bool has_text;
        std::string text;
    };
    std::vector<Call> calls;
    int stop_at = -1;

    static int32_t callback(int32_t kind, int32_t amount, const char* text, intptr_t user) {
        auto* r = reinterpret_cast<Recorder*>(user);
        r->calls.push_back({kind, amount, text != nullptr, text ? text : ""});
        return static_cast<int>(r->calls.size()) - 1 == r->stop_at ? 0 : 1;
    }
    intptr_t user() { return reinterpret_cast<intptr_t>(this); }
    int units() const {
        int sum = 0;
        for (auto& c : calls)
            if (c.kind == 1) sum += c.amount;
        return sum;
    }
    int count(int kind) const {
        int n = 0;
        for (auto& c : calls) n += c.kind == kind;
        return n;
    }
};

inline std::string random_bytes(size_t n, unsigned seed = 1) {
    std::mt19937_64 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names in dir, for checking that nothing was left behind.
inline std::vector<std::string> listing(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir))
        names.push_back(std::filesystem::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

using wsclient::md5_hex;

using testsupport::code_of;

}  // namespace tt
