// What the remote-query tests need around the scripted peer: the session and attach
// exchanges, and a reader for the statements the client serialises.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "scripted_peer.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"

namespace qwire {

using peer::Body;
using peer::Bytes;
using peer::Conn;
using Script = peer::ScriptedPeer::Script;

inline Body login_ok() {
    return Body{}.i32(wsclient::session_ok).i32(1).i32(42).str("user").i32(2).str("ws").str("2024");
}

// The session connection: login, then serve (if any). Attaching needs only the session's
// key halves, so the peer may close its end afterwards.
inline Script session(std::function<void(Conn&)> serve = {}) {
    return [serve](Conn& c) {
        if (!c.handshake() || !c.frame()) return;
        c.send(login_ok());
        if (serve) serve(c);
    };
}

// A connection attached to the session, then serve.
inline Script attached(std::function<void(Conn&)> serve) {
    return [serve](Conn& c) {
        if (!c.handshake() || !c.frame()) return;
        c.send(Body{}.i32(wsclient::session_ok));
        serve(c);
    };
}

struct WireBind {
    uint8_t kind = 0;
    int32_t number = 0;
    std::string text;
    Bytes raw8;
    bool operator==(const WireBind&) const = default;
};

struct WireStatement {
    std::string sql;
    int32_t row_count = 0;
    int16_t parameters = 0;
    std::vector<std::vector<WireBind>> rows;
};

inline WireStatement read_statement(wsclient::BodyReader& r) {
    WireStatement s;
    s.sql = r.string();
    s.row_count = r.int32();
    s.parameters = r.int16();
    for (int32_t row = 0; row < s.row_count; ++row) {
        s.rows.emplace_back();
        for (int16_t p = 0; p < s.parameters; ++p) {
            WireBind b;
            b.kind = r.byte();
            switch (b.kind) {
                case 1:
                case 4:
                    b.number = r.int32();
                    break;
                case 2:
                case 3:
                    b.text = r.string();
                    break;
                case 5:
                    b.raw8.resize(8);
                    r.bytes(b.raw8.data(), 8);
                    break;
            }
            s.rows.back().push_back(b);
        }
    }
    return s;
}

// A prepared request as the peer sees it: the code frame, then one frame with the rest.
struct PreparedRequest {
    int32_t code = 0;
    std::string division, scope;
    WireStatement statement;
};
inline bool read_prepared(Conn& c, PreparedRequest& out) {
    auto code = c.frame();
    auto rest = c.frame();
    if (!code || !rest || code->size() != 4) return false;
    out.code = peer::int_at(*code, 0);
    wsclient::BodyReader r(rest->data(), rest->size());
    out.division = r.string();
    out.scope = r.string();
    out.statement = read_statement(r);
    return r.remaining() == 0;
}

}  // namespace qwire
