// Connections against a server played by the test: the wire forms of the session-control
// exchanges and the replies a correct server never sends.
#include <gtest/gtest.h>

#include "client_env.h"
#include "platform/text.h"
#include "scripted_peer.h"
#include "thrown_code.h"
#include "wsclient/connection.h"
#include "wsclient/errors.h"
#include "wsclient/messages.h"
#include "wsclient/server_list.h"
#include "wsclient/session.h"

using namespace wsclient;
using peer::Body;
using peer::Bytes;
using peer::Conn;
using peer::ScriptedPeer;

namespace {

// Builds a successful login reply in wire order: status, server id, user id 42, user name in GBK,
// user type 2, server name, year. LoginStoresTheSessionValuesOfTheReply checks where the values
// after the status end up, so a field changed here must be changed there too.
Body login_ok(int32_t workserver_id = 1) {
    return Body{}
        .i32(session_ok)
        .i32(workserver_id)
        .i32(42)
        .str(platform::gbk("张三"))
        .i32(2)
        .str(platform::gbk("一号服务器"))
        .str("2024");
}

// Answers the handshake and the login with `reply`, then waits for the client to leave.
ScriptedPeer::Script session_script(Body reply = login_ok()) {
    // The lambda keeps its own copy of `reply`, because it runs after this function has returned.
    // client_closed() holds the connection open, so it is the client that ends the session and not
    // the script.
    return [reply](Conn& c) {
        if (!c.handshake() || !c.frame()) return;
        c.send(reply);
        c.client_closed();
    };
}

using testsupport::code_of;

// Carries what the server scripts saw back to the test body. Scripts of one server overlap while
// several connections are open, so add() locks. The tests read `frames` and `client_closed`
// without the lock, and therefore after server.join().
struct Captured {
    std::mutex m;
    std::vector<Bytes> frames;
    bool client_closed = false;
    void add(Bytes b) {
        std::lock_guard g(m);
        frames.push_back(std::move(b));
    }
};

class WsclientConnection : public testsupport::ClientEnv {};

struct PaddingCase {
    const char* division;
    const char* user;
    const char* password;
    bool sibling_user;
    int plain_length;
    int cipher_length;
};

TEST_F(WsclientConnection, LoginEnciphersThePlaintextWithAtLeastOneBlockOfPadding) {
    // The plaintext is 16 fixed bytes plus the three strings: 16 + 1 + 8 + 6 = 31, which one byte
    // of padding brings to 32. One more user letter makes it 32, already a whole number of 16-byte
    // blocks, so a full block is added and the cipher grows to 48. The empty login shows the same
    // step from 16 to 32.
    const PaddingCase cases[] = {
        {"", "", "", false, 16, 32},
        {"1", "abcdefgh", "123456", false, 31, 32},
        {"1", "abcdefghi", "123456", false, 32, 48},
        {"110000", "u", "0123456789abcdef0123456789abcdef", true, 55, 64},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.plain_length);
        config().set("Config@checkvrntlocal", k.sibling_user ? "1" : "0");
        Bytes login, plain;
        ScriptedPeer server({[&](Conn& c) {
            if (!c.handshake()) return;
            auto f = c.frame();
            if (!f) return;
            // Keeps the raw frame for its readable header and length, and the decrypted form for
            // its content.
            login = *f;
            plain = c.decrypt(*f);
            c.send(login_ok());
            c.client_closed();
        }});
        WorkConnection conn("127.0.0.1", server.port());
        conn.open_session(k.division, k.user, k.password);
        EXPECT_TRUE(conn.connected());
        // The script waits for the client to leave, so the connection has to close before join()
        // or the join would wait on it.
        conn.close();
        server.join();

        // Ten bytes precede the cipher text: an int 1, a 16-bit 1 and the plaintext length. The
        // length is the unpadded one, so the receiver can tell content from padding. A 31-byte
        // plaintext gives a frame of 10 + 32 = 42 bytes.
        ASSERT_EQ(login.size(), 10u + k.cipher_length);
        EXPECT_EQ(peer::int_at(login, 0), 1);
        EXPECT_EQ(peer::short_at(login, 4), 1);
        EXPECT_EQ(peer::int_at(login, 6), k.plain_length);
        std::string want = login_plaintext(k.division, k.user, k.password, k.sibling_user ? -9 : 0);
        ASSERT_EQ(want.size(), static_cast<size_t>(k.plain_length));
        EXPECT_EQ(std::string(plain.begin(), plain.begin() + k.plain_length), want);
    }
}

TEST_F(WsclientConnection, LoginStoresTheSessionValuesOfTheReply) {
    // Server id 7 differs from the default of login_ok(), so the stored value must have come from
    // this reply.
    ScriptedPeer server({session_script(login_ok(7))});
    WorkConnection conn("127.0.0.1", server.port());
    conn.open_session("110000", "zs", "x");
    EXPECT_EQ(value("workserver_id"), "7");
    EXPECT_EQ(value("user_id"), "42");
    EXPECT_EQ(value("user_name"), platform::gbk("张三"));
    EXPECT_EQ(value("user_type"), "2");
    EXPECT_EQ(value("workserver_name"), platform::gbk("一号服务器"));
    EXPECT_EQ(value("set_year"), "2024");
    EXPECT_GE(conn.socket_of(), 0);
}

// Pairs a server reply with the code the login must throw. Code -1 marks a reply that ends inside
// a field: it fails while being decoded, not because of its status.
struct ReplyCase {
    const char* name;
    std::optional<Body> reply;  // none: the server hangs up instead
    int code;                   // 0: logged in
};

TEST_F(WsclientConnection, LoginReplyOutcomes) {
    // Announces a name of 1000 bytes, but 9 follow: the 4-byte length of "short" and its five
    // letters. The status and both ids before it are readable, so the failure comes late in the
    // decoding.
    Body truncated = Body{}.i32(session_ok).i32(1).i32(42).i32(1000).str("short");
    // The first two rows hold the same valid fields and differ in padding alone, so size decides:
    // 1024 bytes are accepted, and one byte more is treated as if no reply had come.
    const ReplyCase cases[] = {
        {"reply of exactly 1024 bytes", login_ok().pad_to(1024), 0},
        {"reply of 1025 bytes counts as none", login_ok().pad_to(1025), err_bad_login},
        {"already logged in", Body{}.i32(0xF002), err_already_logged_in},
        {"not an administrator", Body{}.i32(0xF003), err_not_admin},
        {"other status", Body{}.i32(3), err_bad_login},
        {"empty reply", Body{}, err_bad_login},
        {"status cut short", Body{}.byte(0).byte(0).byte(2), err_bad_login},
        {"no reply", std::nullopt, err_bad_login},
        {"name longer than the frame", truncated, -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A marker that a failed login must leave in place. It matters most for the truncated row,
        // where user id 42 has been received before the name fails; the values may be stored only
        // once the whole reply is decoded.
        config().set("user_id", "unchanged");
        Captured seen;
        ScriptedPeer server({[&](Conn& c) {
            // Without a reply the script returns after taking the login, which hangs up on the
            // client. `client_closed` then stays false, which is why it is checked below just for
            // rows that have a reply.
            if (!c.handshake() || !c.frame() || !k.reply) return;
            c.send(*k.reply);
            seen.client_closed = c.client_closed();
        }});
        WorkConnection conn("127.0.0.1", server.port());
        std::string text;
        EXPECT_EQ(code_of([&] { conn.open_session("1", "u", "p"); }, &text), k.code);
        if (k.code == 0) {
            EXPECT_EQ(value("user_id"), "42");
            conn.close();
        } else {
            if (k.code == -1) {
                EXPECT_EQ(text, "IMsgBase err");
            }
            EXPECT_EQ(value("user_id"), "unchanged");
            EXPECT_FALSE(conn.connected());
            // A failed login has to give up its socket at once, not when `conn` is destroyed. The
            // script is still waiting for the client to leave, and join() comes while `conn` is
            // alive.
            EXPECT_EQ(conn.socket_handle(), -1);
        }
        server.join();
        if (k.reply) {
            EXPECT_TRUE(seen.client_closed);
        }
    }
}

TEST_F(WsclientConnection, HandshakeReplyMustBeEightBytes) {
    // Size -1 stands for hanging up without an answer. The script calls frame() instead of
    // handshake() so that it can pick the reply size itself; 7 and 9 sit on either side of the
    // valid 8.
    for (int size : {-1, 0, 7, 9}) {
        SCOPED_TRACE(size);
        ScriptedPeer server({[&](Conn& c) {
            if (!c.frame() || size < 0) return;
            c.send(Bytes(static_cast<size_t>(size), 0x11));
            c.client_closed();
        }});
        WorkConnection conn("127.0.0.1", server.port());
        EXPECT_EQ(code_of([&] { conn.open_session("1", "u", "p"); }), err_connection_broken);
        EXPECT_EQ(conn.socket_handle(), -1);
    }
}

TEST_F(WsclientConnection, ConnectFailureIsConnectionBrokenWithItsText) {
    // Nothing listens on the port, so the valid address and the host name fail as well. The
    // malformed address must give the same code and text, not an error of its own.
    for (std::string ip : {"127.0.0.1", "300.1.2.3", "localhost"}) {
        SCOPED_TRACE(ip);
        WorkConnection conn(ip, peer::closed_port());
        std::string text;
        EXPECT_EQ(code_of([&] { conn.open_session("1", "u", "p"); }, &text), err_connection_broken);
        EXPECT_EQ(text, platform::gbk("连接服务器失败!"));
    }
}

TEST_F(WsclientConnection, UnconnectedConnectionHasNoSocket) {
    // Constructing a connection does not connect it, so socket_of() has to throw here and not hand
    // out a useless handle.
    WorkConnection conn("127.0.0.1", 1);
    EXPECT_EQ(code_of([&] { conn.socket_of(); }), err_not_connected);
}

TEST_F(WsclientConnection, ReplyTimeOutEndsAWaitForAServerThatNeverAnswers) {
    // Not even the handshake is answered, so the client hangs in its first wait and its own
    // timeout is what ends the test.
    ScriptedPeer server({[](Conn& c) { c.client_closed(); }});
    WorkConnection conn("127.0.0.1", server.port());
    conn.set_timeouts({1000, 100});
    EXPECT_EQ(code_of([&] { conn.open_session("1", "u", "p"); }), err_connection_broken);
}

// The three exchanges that open a connection after the handshake.
struct OpenCase {
    const char* name;
    int16_t sub;
    // Runs the exchange on the still unconnected `conn`. The logged-in `session` is needed by the
    // attach alone; the foreign accesses ignore it.
    std::function<void(WorkConnection& conn, WorkConnection& session)> open;
    // A function and not a fixed value, because the attach body is built from the two halves held
    // by the session of that run.
    std::function<Bytes(WorkConnection& session)> want;  // the request body
    int refused_code;
};

TEST_F(WsclientConnection, AttachAndForeignAccessesSendTheirFieldsAndFailWithTheirCodes) {
    const OpenCase cases[] = {
        {"attach", 2, [](WorkConnection& c, WorkConnection& s) { c.attach(s); },
         [](WorkConnection& s) {
             std::string sh(s.server_half().begin(), s.server_half().end());
             std::string ch(s.client_half().begin(), s.client_half().end());
             return Body{}.str(sh).str(ch).b;
         },
         err_connection_broken},
        {"foreign file", 5,
         [](WorkConnection& c, WorkConnection&) { c.open_foreign_file(99, "tok"); },
         [](WorkConnection&) { return Body{}.i32(1).i16(5).i32(99).str("tok").b; },
         err_file_expired_info},
        {"foreign access", 8,
         [](WorkConnection& c, WorkConnection&) { c.open_foreign(3, "secret", -5); },
         [](WorkConnection&) { return Body{}.i32(1).i16(8).i32(3).str("secret").i32(-5).b; },
         err_file_expired_info},
    };
    for (const auto& k : cases) {
        // Status 2 opens the connection; 3 stands for a refusal.
        for (int32_t status : {2, 3}) {
            SCOPED_TRACE(std::string(k.name) + " status " + std::to_string(status));
            Captured seen;
            // The scripts serve the connections in the order they arrive, so `session` must log in
            // before `conn` opens. The first script is still waiting for its client while the
            // second one runs.
            ScriptedPeer server({session_script(), [&](Conn& c) {
                                     if (!c.handshake()) return;
                                     auto f = c.frame();
                                     if (!f) return;
                                     // The attach proof travels enciphered under the new key.
                                     seen.add(k.sub == 2 ? c.decrypt(*f) : *f);
                                     // The second copy stays raw, because the sub-code and the
                                     // length are read from the header in front of the cipher
                                     // text. For the two foreign accesses both copies are the same
                                     // plain frame.
                                     seen.add(*f);
                                     c.send(Body{}.i32(status));
                                     seen.client_closed = c.client_closed();
                                 }});
            WorkConnection session("127.0.0.1", server.port());
            session.open_session("1", "u", "p");
            WorkConnection conn("127.0.0.1", server.port());
            // Starts with a marker, so the empty text expected from a refusal is known to have
            // been written and not left over.
            std::string text = "untouched";
            int code = code_of([&] { k.open(conn, session); }, &text);
            EXPECT_EQ(conn.connected(), status == 2);
            if (status == 2) {
                EXPECT_EQ(code, 0);
                conn.close();
            } else {
                EXPECT_EQ(code, k.refused_code);
                EXPECT_EQ(text, "");
                EXPECT_EQ(conn.socket_handle(), -1);
            }
            // The session script ends when its client leaves, so this close must come before
            // join(). The expected body is built afterwards, which relies on both halves outliving
            // the close.
            session.close();
            server.join();
            ASSERT_EQ(seen.frames.size(), 2u);
            EXPECT_EQ(peer::short_at(seen.frames[1], 4), k.sub);
            Bytes want = k.want(session);
            if (k.sub == 2) {
                // Two halves of 8 bytes, each behind a 4-byte length, make 2 * (4 + 8) = 24 bytes,
                // and padding brings them to 32. The decrypted copy is cut back to 24 so that the
                // padding stays out of the comparison.
                EXPECT_EQ(peer::int_at(seen.frames[1], 6), 24);
                EXPECT_EQ(seen.frames[1].size(), 10u + 32u);
                seen.frames[0].resize(24);
            }
            EXPECT_EQ(seen.frames[0], want);
            EXPECT_TRUE(seen.client_closed);
        }
    }
}

// Serves the attach and the lookup of `asked` with the given echo and address.
ScriptedPeer::Script lookup_script(int32_t echo, const std::atomic<uint16_t>& port,
                                   bool truncated = false) {
    // `port` is held by reference because the server's port is known only once the server has been
    // built with its scripts. The callers declare the atomic before the server, so it outlives the
    // scripts that read it.
    return [echo, &port, truncated](Conn& c) {
        if (!c.handshake() || !c.frame()) return;
        c.send(Body{}.i32(session_ok));
        // A lookup arrives as two frames, the message code and then the server id. The id is
        // awaited but not checked; the echo in the answer is chosen by the test.
        auto code = c.frame();
        auto id = c.frame();
        if (!code || !id || peer::int_at(*code, 0) != msg::server_lookup) return;
        // Announces an address of 100 bytes, sends none of them and hangs up.
        if (truncated) return c.send(Body{}.i32(echo).i32(100));
        // The port travels as a signed 16-bit value, so 50000 goes out as -15536 and the client
        // has to read it back as unsigned.
        c.send(Body{}.i32(echo).str("127.0.0.1").i16(static_cast<int16_t>(port.load())).i32(5));
        c.client_closed();
    };
}

using OpenById = std::function<WorkConnection*(int32_t server_id)>;
// The order counts: OwnServerIsAttachedAndOthersAreOpenedWithTheirAccess takes slot 0 as the file
// variant and slot 1 as the object variant.
const std::pair<const char*, OpenById> open_by_id[] = {
    {"open_server_for_file", [](int32_t id) { return open_server_for_file(id, 99, "tok"); }},
    {"open_server", [](int32_t id) { return open_server(id, "tok", 5); }},
};

TEST_F(WsclientConnection, LookupWhoseEchoDiffersOpensNothing) {
    for (const auto& [name, open] : open_by_id) {
        SCOPED_TRACE(name);
        std::atomic<uint16_t> port{0};
        ScriptedPeer server({session_script(), lookup_script(8, port)});
        port = server.port();
        new_session_connection("127.0.0.1", server.port()).open_session("1", "u", "p");
        // Server 7 is asked for and the answer speaks of 8. The address in it is usable, so the
        // echo is the one reason to refuse it; the mismatch shows as a null result without a
        // message box.
        EXPECT_EQ(open(7), nullptr);
        end_session_connection();
        server.join();
        EXPECT_EQ(server.accepted(), 2);  // the session and the lookup, nothing more
        EXPECT_TRUE(prompts.boxes().empty());
    }
}

TEST_F(WsclientConnection, OwnServerIsAttachedAndOthersAreOpenedWithTheirAccess) {
    // The session logs in to server 1; server 7 is someone else's.
    struct Row {
        // Server 1 is the session's own, so both functions attach with sub-code 2. For server 7
        // the file variant sends 5 and the object variant 8, the codes of the foreign accesses
        // tested above.
        int32_t server_id;
        int16_t sub_for_file, sub_for_object;
    } rows[] = {{1, 2, 2}, {7, 5, 8}};
    for (const auto& row : rows) {
        for (size_t slot = 0; slot < 2; ++slot) {
            SCOPED_TRACE(std::string(open_by_id[slot].first) + " " + std::to_string(row.server_id));
            std::atomic<uint16_t> port{0};
            std::atomic<int> sub{0};
            // Three connections are expected in turn: session, lookup and the opened one. The
            // lookup answers with this same server's port, which brings the last connection back
            // to the third script, where its sub-code is recorded.
            ScriptedPeer server(
                {session_script(login_ok(1)), lookup_script(row.server_id, port), [&](Conn& c) {
                     if (!c.handshake()) return;
                     auto f = c.frame();
                     if (!f) return;
                     sub = peer::short_at(*f, 4);
                     c.send(Body{}.i32(session_ok));
                     c.client_closed();
                 }});
            port = server.port();
            new_session_connection("127.0.0.1", server.port()).open_session("1", "u", "p");
            WorkConnection* conn = open_by_id[slot].second(row.server_id);
            ASSERT_NE(conn, nullptr);
            EXPECT_TRUE(conn->connected());
            // Both connections are released before join(), since their scripts wait for the client
            // to leave.
            free_connection(conn);
            end_session_connection();
            server.join();
            EXPECT_EQ(sub, slot == 0 ? row.sub_for_file : row.sub_for_object);
        }
    }
}

TEST_F(WsclientConnection, ARequestToAServerThatStaysSilentEndsInConnectionBroken) {
    ConnectionTimeouts before = default_timeouts();
    ConnectionTimeouts quick = before;
    quick.request_ms = 200;
    // The defaults are shared beyond this test. They are shortened before the connections are
    // created, so that these pick them up, and restored right after the lookup, ahead of the
    // assertion that may end the test early.
    set_default_timeouts(quick);
    std::atomic<bool> client_gave_up{false};
    ScriptedPeer server({session_script(), [&](Conn& c) {
                             if (!c.handshake() || !c.frame()) return;
                             c.send(Body{}.i32(session_ok));
                             if (!c.frame() || !c.frame()) return;  // the lookup, unanswered
                             // The server gives up after 20 s; the client must have first.
                             pollfd p{c.fd, POLLIN, 0};
                             // A closed peer makes the socket readable, so poll() returns 1 when
                             // the client leaves and 0 after 20 s of silence. client_closed() then
                             // confirms that the wake-up was the end of the connection and not
                             // more data.
                             client_gave_up = ::poll(&p, 1, 20000) == 1 && c.client_closed();
                         }});
    new_session_connection("127.0.0.1", server.port()).open_session("1", "u", "p");
    std::string ip;
    uint16_t port = 0;
    int32_t v = 0;
    EXPECT_FALSE(lookup_server(nullptr, 7, ip, port, v));
    set_default_timeouts(before);
    end_session_connection();
    server.join();
    EXPECT_TRUE(client_gave_up.load());
    auto boxes = prompts.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, error_text(err_connection_broken));
}

TEST_F(WsclientConnection, LookupReplyCutShortIsShownAndFails) {
    std::atomic<uint16_t> port{0};
    // The truncated script hangs up before it would read `port`, so 0 is never sent.
    ScriptedPeer server({session_script(), lookup_script(7, port, true)});
    new_session_connection("127.0.0.1", server.port()).open_session("1", "u", "p");
    std::string ip = "before";
    uint16_t p = 1;
    int32_t v = 1;
    EXPECT_FALSE(lookup_server(nullptr, 7, ip, p, v));
    end_session_connection();
    // A failed lookup leaves the caller's address as it was. The short answer is reported as a
    // broken connection, unlike a short login reply, which fails with -1.
    EXPECT_EQ(ip, "before");
    auto boxes = prompts.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, error_text(err_connection_broken));
}

TEST_F(WsclientConnection, LookupStreamSurvivesAServerSettingThatIsNoBufferSize) {
    // The setting comes from the server: a value no buffer can have falls back, not fails.
    for (const char* setting : {"0", "-1", "none"}) {
        SCOPED_TRACE(setting);
        config().set("maxtransbyte", setting);
        // The script merely reports this port. lookup_server() returns the address without
        // connecting to it, so nothing needs to listen there.
        std::atomic<uint16_t> port{13001};
        ScriptedPeer server({session_script(), lookup_script(7, port)});
        new_session_connection("127.0.0.1", server.port()).open_session("1", "u", "p");
        std::string ip;
        uint16_t p = 0;
        int32_t v = 0;
        EXPECT_TRUE(lookup_server(nullptr, 7, ip, p, v));
        end_session_connection();
        server.join();
        EXPECT_EQ(ip, "127.0.0.1");
        EXPECT_EQ(p, 13001);
        EXPECT_TRUE(prompts.boxes().empty());
    }
}

TEST_F(WsclientConnection, NewAttachedConnectionWithoutSessionShowsNotConnected) {
    // With no session to attach to, the function shows the error itself and returns null, so
    // callers have just the pointer to test.
    EXPECT_EQ(new_attached_connection(), nullptr);
    auto boxes = prompts.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, error_text(err_not_connected));
    // Null must be accepted, so that a failed result can be passed on for release without a check.
    free_connection(nullptr);
}

TEST_F(WsclientConnection, ListsAreAskedAfterTheHandshakeAndReadAcrossFrames) {
    Captured seen;
    // Sends one message as two frames, so the reader has to go on into the next frame in the
    // middle of a field.
    auto list_script = [&](Bytes first, Bytes second) {
        return [&seen, first, second](Conn& c) {
            if (!c.handshake()) return;
            auto f = c.frame();
            if (!f) return;
            seen.add(*f);
            c.send(first);
            c.send(second);
            c.client_closed();
        };
    };
    // The directory starts with its record count, 2. The divisions below have no count: a byte 1
    // precedes each record and a byte 0 ends the list. The port written as -1 has to come back as
    // 65535.
    Bytes directory = Body{}
                          .i32(2)
                          .i32(1)
                          .str("one")
                          .str("127.0.0.1")
                          .str("")
                          .i16(13001)
                          .i16(0)
                          .i32(2)
                          .str("two")
                          .str("10.0.0.2")
                          .str("x")
                          .i16(-1)
                          .i16(7)
                          .b;
    Bytes divisions =
        Body{}.byte(1).str("110000").str("city").byte(1).str("110101").str("east").byte(0).b;
    // Count, id, name and the length of the ip take 4 + 4 + 7 + 4 = 19 bytes, so the first frame
    // ends after "127.". The divisions are cut at 5, between a length and its text.
    const size_t cut = 23;  // inside the first record's ip
    ScriptedPeer server({list_script(Bytes(directory.begin(), directory.begin() + cut),
                                     Bytes(directory.begin() + cut, directory.end())),
                         list_script(Bytes(divisions.begin(), divisions.begin() + 5),
                                     Bytes(divisions.begin() + 5, divisions.end()))});
    // The calls follow the order of the scripts; swapped, each would be sent the other's list.
    auto servers = fetch_directory("127.0.0.1", server.port());
    auto divs = fetch_divisions("127.0.0.1", server.port());
    server.join();
    EXPECT_EQ(servers, (std::vector<DirectoryEntry>{{1, "one", "127.0.0.1", "", 13001, 0},
                                                    {2, "two", "10.0.0.2", "x", 65535, 7}}));
    EXPECT_EQ(divs, (std::vector<DivisionEntry>{{"110000", "city"}, {"110101", "east"}}));
    ASSERT_EQ(seen.frames.size(), 2u);
    // Neither list needs a login: both requests are the same six bytes, an int 1 and a 16-bit 6.
    for (const auto& f : seen.frames) EXPECT_EQ(f, Body{}.i32(1).i16(6).b);
}

}  // namespace
