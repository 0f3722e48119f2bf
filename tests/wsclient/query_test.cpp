// Remote SQL through the service table against a server played by the test: the request
// bytes, the replies a correct server sends, and the ones it never would.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>

#include "client_env.h"
#include "query_wire.h"
#include "sdk/qzmodule.h"
#include "wsclient/errors.h"
#include "wsclient/query.h"
#include "wsclient/services.h"
#include "wsclient/session.h"

using namespace wsclient;
using namespace qwire;
using peer::ScriptedPeer;

namespace {

// Runs the remote SQL services against a scripted peer that plays the server. The peer takes a
// list of scripts: the first answers the login, and the later ones answer the request connections
// in the order they are opened. A test logs in, calls through the numbered slots of the service
// table, and compares the captured request, the returned value, the boxes shown and the sizes of
// the tables behind the handles. What a script captured is read after join(), or after a call that
// waited for the script's reply. The last two tests use neither server nor slots and work on the
// handle table and ResultSet directly.
template <class F>
F slot(int n) {
    // The cast checks nothing, so the function type must be the one that belongs to the slot
    // number. A mismatched pair compiles and is undefined behaviour when called.
    return reinterpret_cast<F>(get_service(n));
}

// A frame of any length (the scripted peer's own reader stops at 1 MB).
std::optional<Bytes> big_frame(Conn& c) {
    uint8_t raw[16];
    if (!recv_all(c.fd, raw, 16)) return std::nullopt;
    FrameHeader h = decode_header(raw);
    // The header is checked before its length is used to size the body. A short read and an
    // invalid header both come back as nullopt.
    if (!header_valid(h)) return std::nullopt;
    Bytes body(h.body_length);
    if (!recv_all(c.fd, body.data(), body.size())) return std::nullopt;
    return body;
}

class WsclientQuery : public testsupport::ClientEnv {
  protected:
    void SetUp() override {
        ClientEnv::SetUp();
        install_services();
    }
    void TearDown() override {
        // The tables outlive a single test, and some tests leave results or statements behind.
        // Without this reset the size checks of a later test would count them.
        reset_query_tables();
        ClientEnv::TearDown();
    }
    // Uses up the first script of the peer, so session() has to stand first in each list. A test
    // that logs in again within a loop ends the old session first.
    void log_in(ScriptedPeer& server) {
        new_session_connection("127.0.0.1", server.port()).open_session("000001", "u", "p");
    }
    // The one box shown since the last call, as (caption, text).
    std::pair<std::string, std::string> only_box() {
        // Exactly one box must have been added since the last call. When that holds, boxes[seen]
        // and boxes.back() are the same box. Otherwise the result is an empty pair and seen stays
        // put, so later box checks in the same test are off as well.
        auto boxes = prompts.boxes();
        EXPECT_EQ(boxes.size(), seen + 1);
        if (boxes.size() != seen + 1) return {};
        return {boxes[seen++].caption, boxes.back().text};
    }
    bool no_new_box() { return prompts.boxes().size() == seen; }
    // Number of boxes already accounted for. GoogleTest builds a new fixture object for each test,
    // so it starts at 0 every time.
    size_t seen = 0;
};

Body chunk(int32_t code) {
    return Body{}.i32(code);
}

// Covers the division rule of the plain query: a null pointer is sent as "000000", while an empty
// string is sent empty. The year and the code before it travel joined by a colon, as in
// "005:2024".
TEST_F(WsclientQuery, PlainQuerySendsItsFieldsAndReadsEveryChunk) {
    struct Case {
        const char* division;
        std::string sent;
    } cases[] = {{nullptr, "000000"}, {"", ""}, {"110000", "110000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        Bytes request;
        ScriptedPeer server({session(), attached([&](Conn& conn) {
                                 request = conn.frame().value_or(Bytes{});
                                 // The first chunk carries the column count, then a type byte and
                                 // a name for each column, then cells in row order. Its three
                                 // cells fill row 0 and half of row 1; the last chunk has no
                                 // header and brings only the fourth cell, an empty one. Four
                                 // cells over two columns make the two rows expected below.
                                 conn.send(chunk(msg::result_chunk)
                                               .i16(2)
                                               .byte(1)
                                               .str("id")
                                               .byte(2)
                                               .str("name")
                                               .str("1")
                                               .str("a")
                                               .str("2"));
                                 conn.send(chunk(msg::last_result_chunk).str(""));
                             })});
        log_in(server);
        int32_t rows = -5, columns = -5;
        int32_t h = slot<qz_query_fn>(QZ_SLOT_QUERY)("005", "2024", c.division, "select 1", &rows,
                                                     &columns);
        // Joined before the comparison because the script fills `request` while the peer runs.
        server.join();
        ASSERT_GT(h, 0);
        EXPECT_EQ(request,
                  Body{}.i32(msg::query).str(c.sent).str("005:2024").str("select 1").i16(0).b);
        EXPECT_EQ(rows, 2);
        EXPECT_EQ(columns, 2);
        auto cell = slot<qz_cell_text_fn>(QZ_SLOT_CELL_TEXT);
        EXPECT_STREQ(cell(h, 0, 1), "a");
        EXPECT_STREQ(cell(h, 1, 1), "");  // the last cell, empty
        EXPECT_EQ(slot<qz_cell_length_fn>(QZ_SLOT_CELL_LENGTH)(h, 1, 0), 1);
        EXPECT_TRUE(no_new_box());
        // The valid rows are 0 and 1, so 2 is the first index past the end. A bad row or column is
        // a shown failure: the text slot returns null and the length slot 0, each with one box.
        EXPECT_EQ(cell(h, 2, 0), nullptr);
        EXPECT_EQ(only_box().second, platform::gbk("非法的下标"));
        EXPECT_EQ(slot<qz_cell_length_fn>(QZ_SLOT_CELL_LENGTH)(h, 0, 2), 0);
        EXPECT_EQ(only_box().second, platform::gbk("非法的下标"));
        slot<qz_release_fn>(QZ_SLOT_RELEASE)(h);
        EXPECT_EQ(query_tables().results.size(), 0u);
        end_session_connection();
    }
}

// One last chunk with a header and no cells is a complete reply. The caller gets a real handle
// with 0 rows and 3 columns, which keeps an empty result apart from the -1 of a failure. Null
// pointers for the two counts are accepted.
TEST_F(WsclientQuery, QueryWithoutRowsStillHasAHandleAndItsColumns) {
    ScriptedPeer server({session(), attached([](Conn& c) {
                             c.frame();
                             c.send(chunk(msg::last_result_chunk)
                                        .i16(3)
                                        .byte(1)
                                        .str("a")
                                        .byte(1)
                                        .str("b")
                                        .byte(1)
                                        .str("c"));
                         })});
    log_in(server);
    int32_t h = slot<qz_query_fn>(QZ_SLOT_QUERY)("000", "0000", nullptr, "q", nullptr, nullptr);
    ASSERT_GT(h, 0);
    int32_t rows = -1, columns = -1;
    slot<qz_dimensions_fn>(QZ_SLOT_DIMENSIONS)(h, &rows, &columns);
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(columns, 3);
    // An unknown handle leaves the out values alone.
    slot<qz_dimensions_fn>(QZ_SLOT_DIMENSIONS)(h + 1, &rows, &columns);
    EXPECT_EQ(columns, 3);
}

TEST_F(WsclientQuery, FailedRepliesAreShownAndLeaveNoResult) {
    // Expected failures by reply. A server error gives 18 with the server's text. A code that does
    // not belong here gives 1 with the code in hex before the text, "0x777:boom", without the 5
    // sent between them. Malformed fields give -1, and a connection closed before the last chunk
    // gives 2 with no text.
    struct Case {
        const char* name;
        std::vector<Body> replies;  // none more: the server closes
        int32_t code;
        std::string text;
    } cases[] = {
        {"server error", {chunk(msg::query_failed).str("no such table")}, 18, "no such table"},
        {"error after a chunk",
         {chunk(msg::result_chunk).i16(1).byte(1).str("a").str("x"),
          chunk(msg::query_failed).str("late")},
         18,
         "late"},
        {"unexpected code", {chunk(0x777).i32(5).str("boom")}, 1, "0x777:boom"},
        {"cell longer than the frame",
         {chunk(msg::last_result_chunk).i16(1).byte(1).str("a").i32(100)},
         -1,
         "IMsgBase err"},
        {"negative column count", {chunk(msg::last_result_chunk).i16(-1)}, -1, "IMsgBase err"},
        {"frame without a code", {Body{}.byte(1)}, -1, "IMsgBase err"},
        {"closed after a chunk", {chunk(msg::result_chunk).i16(0)}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer server({session(), attached([&](Conn& conn) {
                                 conn.frame();
                                 for (const auto& r : c.replies) conn.send(r);
                             })});
        log_in(server);
        EXPECT_EQ(slot<qz_query_fn>(QZ_SLOT_QUERY)("000", "0000", nullptr, "q", nullptr, nullptr),
                  -1);
        // The expected box goes through shown_form as well, so the case table fixes the
        // exception's code and text, and not the wording shown_form makes of them.
        Shown expected = shown_form(QZException(c.code, c.text));
        EXPECT_EQ(only_box(), std::make_pair(expected.caption, expected.text));
        // Chunks that arrived before the failure must not stay behind as a result, which the cases
        // with a leading result_chunk check.
        EXPECT_EQ(query_tables().results.size(), 0u);
        end_session_connection();
    }
}

// The success reply is the bare code with no fields. A result chunk, normal for a query, is an
// unexpected code here and is reported as 1. A shown_code of 0 in the table means that no box may
// appear.
TEST_F(WsclientQuery, ExecuteSendsItsFieldsAndReadsTheOutcome) {
    struct Case {
        Body reply;
        int32_t result;
        int32_t shown_code;
    } cases[] = {{chunk(msg::executed), 0, 0},
                 {chunk(msg::query_failed).str("refused"), -1, 18},
                 {chunk(msg::result_chunk).i32(3).str("m"), -1, 1}};
    for (const auto& c : cases) {
        Bytes request;
        ScriptedPeer server({session(), attached([&](Conn& conn) {
                                 request = conn.frame().value_or(Bytes{});
                                 conn.send(c.reply);
                             })});
        log_in(server);
        EXPECT_EQ(slot<qz_execute_fn>(QZ_SLOT_EXECUTE)("000", "0000", "1", "delete"), c.result);
        server.join();
        EXPECT_EQ(request,
                  Body{}.i32(msg::execute).str("1").str("000:0000").str("delete").i16(0).b);
        if (c.shown_code) {
            EXPECT_EQ(only_box().first, error_text(c.shown_code));
        } else {
            EXPECT_TRUE(no_new_box());
        }
        end_session_connection();
    }
}

TEST_F(WsclientQuery, RequestsThatDoNotFitTheBufferAreRefusedBeforeAnythingIsSent) {
    // The text alone is as long as the whole buffer, so no room is left for the code and the other
    // fields. In the list the first text would fit and only the second does not, so all texts have
    // to be measured before a connection is opened.
    std::string huge(query_buffer_size, 'x');
    const char* list[] = {"select 1", huge.c_str()};
    std::vector<std::pair<const char*, std::function<int32_t()>>> calls = {
        {"query",
         [&] {
             return slot<qz_query_fn>(QZ_SLOT_QUERY)("000", "0000", nullptr, huge.c_str(), nullptr,
                                                     nullptr);
         }},
        {"execute",
         [&] {
             return slot<qz_execute_fn>(QZ_SLOT_EXECUTE)("000", "0000", nullptr, huge.c_str());
         }},
        {"recordset",
         [&] {
             return slot<qz_recordset_query_fn>(QZ_SLOT_RECORDSET_QUERY)("000", "0000",
                                                                         huge.c_str());
         }},
        {"list",
         [&] { return slot<qz_execute_list_fn>(QZ_SLOT_EXECUTE_LIST)("000", "0000", list, 2); }}};
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        ScriptedPeer server({session()});
        log_in(server);
        EXPECT_EQ(call(), -1);
        auto [caption, text] = only_box();
        EXPECT_FALSE(text.empty());
        end_session_connection();
        server.join();
        EXPECT_EQ(server.accepted(), 1);  // the session only: no request connection
        EXPECT_EQ(query_tables().recordsets.size(), 0u);
    }
}

// A path frame places the result that came just before it. Its first name is the node that holds
// the result and the following names are the parents going up, so "leaf", "mid", "root" puts leaf
// under mid and mid under root. A failed part does not end the reply; its text is collected, and
// the call still returns a handle.
TEST_F(WsclientQuery, RecordSetPlacesResultsByTheirPathsAndCollectsFailedParts) {
    Bytes request;
    auto one_result = [](const char* cell) {
        return chunk(msg::last_result_chunk).i16(1).byte(1).str("c").str(cell);
    };
    ScriptedPeer server(
        {session(), attached([&](Conn& c) {
             request = c.frame().value_or(Bytes{});
             c.send(one_result("top"));
             c.send(chunk(msg::recordset_path).i16(1).str("top"));
             // Two chunks form one result, and the path after them places both, which is why leaf
             // has two rows further down.
             c.send(chunk(msg::result_chunk).i16(1).byte(1).str("c").str("leaf1"));
             c.send(chunk(msg::last_result_chunk).str("leaf2"));
             c.send(chunk(msg::recordset_path).i16(3).str("leaf").str("mid").str("root"));
             c.send(one_result("never placed"));  // released by the failure that follows
             c.send(chunk(msg::query_failed).str("bad part"));
             // This result is still incomplete when the next failure arrives, so it is dropped as
             // well.
             c.send(chunk(msg::result_chunk).i16(1).byte(1).str("c").str("partial"));
             c.send(chunk(msg::query_failed).str("second"));
             // The request's own code, sent back by the server, ends the record set.
             c.send(chunk(msg::recordset_query));
         })});
    log_in(server);
    int32_t rs = slot<qz_recordset_query_fn>(QZ_SLOT_RECORDSET_QUERY)("000", "0000", "multi");
    server.join();
    ASSERT_GT(rs, 0);
    EXPECT_EQ(request, Body{}.i32(msg::recordset_query).str("000:0000").str("multi").i16(0).b);
    // All failed parts share a single box, each text with a tab in front of it.
    EXPECT_EQ(only_box(), std::make_pair(platform::gbk("错误"), std::string("\tbad part\tsecond")));

    auto node = slot<qz_recordset_node_fn>(QZ_SLOT_RECORDSET_NODE);
    auto child = slot<qz_recordset_child_fn>(QZ_SLOT_RECORDSET_CHILD);
    int32_t kind, children, result;
    ASSERT_EQ(node(rs, "top", &kind, &children, &result), 0);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(children, 0);
    EXPECT_STREQ(slot<qz_cell_text_fn>(QZ_SLOT_CELL_TEXT)(result, 0, 0), "top");
    ASSERT_EQ(node(rs, "root", &kind, &children, &result), 0);
    // root exists only because a path names it: kind 0, one child, and -1 in place of a result
    // handle. Nodes that hold a result have kind 1.
    EXPECT_EQ(std::make_tuple(kind, children, result), std::make_tuple(0, 1, -1));
    EXPECT_STREQ(child(rs, "root", 0), "mid");
    EXPECT_STREQ(child(rs, "mid", 0), "leaf");
    ASSERT_EQ(node(rs, "leaf", &kind, &children, &result), 0);
    EXPECT_EQ(kind, 1);
    int32_t rows = 0;
    slot<qz_dimensions_fn>(QZ_SLOT_DIMENSIONS)(result, &rows, nullptr);
    EXPECT_EQ(rows, 2);  // both chunks of one result
    // Unknown names and indexes are answers, not failures: nothing is shown.
    EXPECT_EQ(node(rs, "nowhere", &kind, &children, &result), -1);
    EXPECT_EQ(node(rs + 1, "top", &kind, &children, &result), -1);
    EXPECT_EQ(child(rs, "root", 1), nullptr);
    EXPECT_EQ(child(rs, "root", -1), nullptr);
    EXPECT_TRUE(no_new_box());

    // Four results were begun. Those of top and leaf were placed and remain; the unplaced one and
    // the partial one were released.
    EXPECT_EQ(query_tables().results.size(), 2u);  // the unplaced ones are gone
    // The record set owns the results placed in it, so releasing it also ends their handles.
    slot<qz_recordset_release_fn>(QZ_SLOT_RECORDSET_RELEASE)(rs);
    EXPECT_EQ(query_tables().results.size(), 0u);
    EXPECT_EQ(query_tables().recordsets.size(), 0u);
}

// An unexpected code, unlike a failed part, ends the whole call. By then one result is placed at
// "a" and a second has no path yet; both must go, together with the record set.
TEST_F(WsclientQuery, RecordSetEndedByAnUnexpectedCodeIsReleased) {
    ScriptedPeer server({session(), attached([](Conn& c) {
                             c.frame();
                             c.send(chunk(msg::last_result_chunk).i16(1).byte(1).str("c"));
                             c.send(chunk(msg::recordset_path).i16(1).str("a"));
                             c.send(chunk(msg::last_result_chunk).i16(0));
                             c.send(chunk(0x42).i32(0).str("odd"));
                         })});
    log_in(server);
    EXPECT_EQ(slot<qz_recordset_query_fn>(QZ_SLOT_RECORDSET_QUERY)("000", "0000", "m"), -1);
    EXPECT_EQ(only_box().second, "0x42:odd");
    EXPECT_EQ(query_tables().recordsets.size(), 0u);
    EXPECT_EQ(query_tables().results.size(), 0u);
}

// Paths that would hang a node below itself, within one path or across two, are a broken
// reply: nothing is kept of it.
TEST_F(WsclientQuery, RecordSetPathsThatMakeALoopAreRefused) {
    auto placed = [](std::vector<std::vector<std::string>> paths) {
        // The paths are captured by value because the script runs after this helper has returned.
        return attached([paths](Conn& c) {
            c.frame();
            for (const auto& path : paths) {
                c.send(chunk(msg::last_result_chunk).i16(1).byte(1).str("c").str("v"));
                Body p = chunk(msg::recordset_path).i16(static_cast<int16_t>(path.size()));
                for (const auto& name : path) p.str(name);
                c.send(p);
            }
            c.send(chunk(msg::recordset_query));
        });
    };
    // One script for each of the three requests: "a" as its own parent; x under y under x within
    // one path; and b under a followed by a under b. In the last the first path is valid and its
    // result already placed when the second closes the loop, and that result must be released too.
    ScriptedPeer server({session(), placed({{"a", "a"}}), placed({{"x", "y", "x"}}),
                         placed({{"b", "a"}, {"a", "b"}})});
    log_in(server);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(slot<qz_recordset_query_fn>(QZ_SLOT_RECORDSET_QUERY)("000", "0000", "m"), -1)
            << i;
        EXPECT_EQ(query_tables().recordsets.size(), 0u);
        EXPECT_EQ(query_tables().results.size(), 0u);
    }
    server.join();
}

TEST_F(WsclientQuery, ListExecutionPacksTextsIntoFramesOfTheBuffer) {
    // Empty: nothing is opened, nothing is sent.
    {
        ScriptedPeer server({session()});
        log_in(server);
        // With a count of 0 the null list pointer is accepted and the call succeeds at once.
        EXPECT_EQ(slot<qz_execute_list_fn>(QZ_SLOT_EXECUTE_LIST)("000", "0000", nullptr, 0), 0);
        end_session_connection();
        server.join();
        EXPECT_EQ(server.accepted(), 1);
    }
    // Two texts that cannot share one 2 MB frame travel in two.
    std::string first(1536 * 1024, 'a'), second(1024 * 1024, 'b');
    const char* texts[] = {first.c_str(), second.c_str(), "c"};
    std::vector<Bytes> frames;
    ScriptedPeer server({session(), attached([&](Conn& c) {
                             // The first frame holds the code, the scope and the number of texts;
                             // the texts follow in frames of their own. big_frame is needed
                             // because the frame of 1.5 MB is past the limit of the peer's own
                             // reader.
                             for (int i = 0; i < 3; ++i) frames.push_back(big_frame(c).value());
                             c.send(chunk(msg::executed));
                         })});
    log_in(server);
    EXPECT_EQ(slot<qz_execute_list_fn>(QZ_SLOT_EXECUTE_LIST)("000", "0000", texts, 3), 0);
    server.join();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], Body{}.i32(msg::execute_list).str("000:0000").i32(3).b);
    EXPECT_EQ(frames[1], Body{}.str(first).b);
    // "c" would have fitted behind the first text, but it travels behind the second: a frame is
    // filled in list order and closed at the first text that does not fit, so the server gets the
    // texts in the order given.
    EXPECT_EQ(frames[2], Body{}.str(second).str("c").b);
    EXPECT_TRUE(no_new_box());
}

TEST_F(WsclientQuery, ListExecutionFailuresAreShownUnderTheErrorCaption) {
    struct Case {
        std::optional<Body> reply;
        std::string text;
    } cases[] = {{chunk(msg::query_failed).str("syntax"), "syntax"},
                 {std::nullopt, "Connection was broken!"}};
    for (const auto& c : cases) {
        ScriptedPeer server({session(), attached([&](Conn& conn) {
                                 // Two frames are taken in before the script answers or closes:
                                 // the opening one with the count, and the one with the single
                                 // text. The case without a reply then ends in a closed
                                 // connection.
                                 conn.frame();
                                 conn.frame();
                                 if (c.reply) conn.send(*c.reply);
                             })});
        log_in(server);
        const char* texts[] = {"x"};
        EXPECT_EQ(slot<qz_execute_list_fn>(QZ_SLOT_EXECUTE_LIST)("000", "0000", texts, 1), -1);
        EXPECT_EQ(only_box(), std::make_pair(platform::gbk("错误"), c.text));
        end_session_connection();
    }
}

TEST_F(WsclientQuery, PreparedUpdateCarriesEveryBindKindRowByRow) {
    PreparedRequest got;
    ScriptedPeer server({session(), attached([&](Conn& c) {
                             if (read_prepared(c, got))
                                 c.send(chunk(msg::prepared_query_out).i32(0));
                         })});
    log_in(server);
    int32_t st = slot<qz_prepare_fn>(QZ_SLOT_PREPARE)("005", "2024", "", "update t set a=:1");
    ASSERT_GT(st, 0);
    char bytes[] = "xyz";
    // Binds one value of each kind at positions 0 to 4. The text has a length of 2, so only "ab"
    // of the longer string may reach the server. The pair is sent low word first and low byte
    // first, which turns 0x04030201 and 0x08070605 into the bytes 1 to 8.
    auto row = [&](int32_t n) {
        EXPECT_EQ(slot<qz_bind_int_fn>(QZ_SLOT_BIND_INT)(st, 0, n), 0);
        EXPECT_EQ(slot<qz_bind_text_fn>(QZ_SLOT_BIND_TEXT)(st, 1, "ab'; drop", 2), 0);
        EXPECT_EQ(slot<qz_bind_pair_fn>(QZ_SLOT_BIND_PAIR)(st, 2, 0x04030201u, 0x08070605u), 0);
        EXPECT_EQ(slot<qz_bind_bytes_fn>(QZ_SLOT_BIND_BYTES)(st, 3, bytes, 3), 0);
        EXPECT_EQ(slot<qz_bind_null_fn>(QZ_SLOT_BIND_NULL)(st, 4), 0);
    };
    row(7);
    // The first row exists from the start; add_row opens the next one, and later binds go there.
    // Two rows therefore need one call.
    EXPECT_EQ(slot<qz_add_row_fn>(QZ_SLOT_ADD_ROW)(st), 0);
    row(-8);
    // Both rows were bound to this same buffer, so both arrive as "Xyz". A caller has to keep
    // bound bytes alive and unchanged until the statement has run.
    bytes[0] = 'X';  // bytes are read when the statement runs, not when bound
    EXPECT_EQ(slot<qz_execute_update_fn>(QZ_SLOT_EXECUTE_UPDATE)(st), 0);
    server.join();
    EXPECT_TRUE(no_new_box());
    EXPECT_EQ(got.code, msg::prepared_query_out);
    EXPECT_EQ(got.division, "000000");  // an empty division is replaced for statements
    EXPECT_EQ(got.scope, "005:2024");
    EXPECT_EQ(got.statement.sql, "update t set a=:1");
    EXPECT_EQ(got.statement.row_count, 2);
    EXPECT_EQ(got.statement.parameters, 5);
    ASSERT_EQ(got.statement.rows.size(), 2u);
    for (int r = 0; r < 2; ++r) {
        // The first number of each bind is its kind on the wire: 1 int, 2 text, 5 pair, 3 bytes, 0
        // null. Only the int differs between the rows.
        std::vector<WireBind> want = {{1, r == 0 ? 7 : -8, "", {}},
                                      {2, 0, "ab", {}},
                                      {5, 0, "", {1, 2, 3, 4, 5, 6, 7, 8}},
                                      {3, 0, "Xyz", {}},
                                      {0, 0, "", {}}};
        EXPECT_EQ(got.statement.rows[static_cast<size_t>(r)], want);
    }
    // Running the statement removed it, so a caller has nothing to release after a successful
    // update.
    EXPECT_EQ(query_tables().statements.size(), 0u);
}

TEST_F(WsclientQuery, PreparedRepliesBecomeResultSets) {
    ScriptedPeer server({session(), attached([](Conn& c) {
                             PreparedRequest r;
                             if (!read_prepared(c, r) || r.code != msg::prepared_query) return;
                             // Rows of a prepared query are marked one by one: a byte 1 stands
                             // before each row and a 0 ends them. This differs from the chunks of
                             // a plain query, where rows follow from the number of cells.
                             c.send(chunk(msg::prepared_query)
                                        .i16(2)
                                        .byte(1)
                                        .str("k")
                                        .byte(2)
                                        .str("v")
                                        .byte(1)
                                        .str("a")
                                        .str("1")
                                        .byte(1)
                                        .str("b")
                                        .str("2")
                                        .byte(0));
                         }),
                         attached([](Conn& c) {
                             PreparedRequest r;
                             if (!read_prepared(c, r)) return;
                             // An output parameter goes out as kind 4 with its size, here 16, in
                             // the number field.
                             EXPECT_EQ(r.statement.rows[0][0], (WireBind{4, 16, "", {}}));
                             c.send(chunk(msg::prepared_query_out).i32(2).str("10").str("out"));
                         })});
    log_in(server);
    int32_t st = slot<qz_prepare_fn>(QZ_SLOT_PREPARE)("000", "0000", nullptr, "select");
    int32_t h = slot<qz_execute_query_fn>(QZ_SLOT_EXECUTE_QUERY)(st);
    ASSERT_GT(h, 0);
    int32_t rows = 0, columns = 0;
    slot<qz_dimensions_fn>(QZ_SLOT_DIMENSIONS)(h, &rows, &columns);
    EXPECT_EQ(std::make_pair(rows, columns), std::make_pair(2, 2));
    EXPECT_STREQ(slot<qz_cell_text_fn>(QZ_SLOT_CELL_TEXT)(h, 1, 1), "2");

    // The statement was consumed by its execution.
    EXPECT_EQ(slot<qz_execute_query_fn>(QZ_SLOT_EXECUTE_QUERY)(st), -1);
    EXPECT_EQ(only_box().second, platform::gbk("非法的下标"));

    int32_t out = slot<qz_prepare_fn>(QZ_SLOT_PREPARE)("000", "0000", nullptr, "call p(:1)");
    slot<qz_bind_output_fn>(QZ_SLOT_BIND_OUTPUT)(out, 0, 16);
    // The reply gives a count and then that many output values, which become one row with a column
    // for each. A positive count makes the update return a result handle; with a count of 0, as in
    // the test before, it returns 0.
    int32_t values = slot<qz_execute_update_fn>(QZ_SLOT_EXECUTE_UPDATE)(out);
    ASSERT_GT(values, 0);
    slot<qz_dimensions_fn>(QZ_SLOT_DIMENSIONS)(values, &rows, &columns);
    EXPECT_EQ(std::make_pair(rows, columns), std::make_pair(1, 2));
    EXPECT_STREQ(slot<qz_cell_text_fn>(QZ_SLOT_CELL_TEXT)(values, 0, 1), "out");
}

// Shape errors are found when the statement runs, not while it is being built, so the binds
// themselves show no box. Code 21 stands for combinations that are not supported: several rows or
// outputs in a query, several rows with an output in an update. Code 20 stands for rows that are
// not filled evenly from position 0.
TEST_F(WsclientQuery, StatementsTheServerCannotRunAreRefusedAndConsumed) {
    struct Case {
        const char* name;
        std::function<void(int32_t)> shape;
        bool query;
        int32_t code;
    } cases[] = {
        {"two-row query", [](int32_t st) { slot<qz_add_row_fn>(QZ_SLOT_ADD_ROW)(st); }, true, 21},
        {"query with an output",
         [](int32_t st) { slot<qz_bind_output_fn>(QZ_SLOT_BIND_OUTPUT)(st, 0, 4); }, true, 21},
        {"two-row update with an output",
         [](int32_t st) {
             slot<qz_bind_output_fn>(QZ_SLOT_BIND_OUTPUT)(st, 0, 4);
             slot<qz_add_row_fn>(QZ_SLOT_ADD_ROW)(st);
             slot<qz_bind_int_fn>(QZ_SLOT_BIND_INT)(st, 0, 1);
         },
         false, 21},
        {"rows of different length",
         [](int32_t st) {
             slot<qz_bind_int_fn>(QZ_SLOT_BIND_INT)(st, 0, 1);
             slot<qz_add_row_fn>(QZ_SLOT_ADD_ROW)(st);
             // The first row binds position 0 and the second only position 1, so the rows have
             // lengths 1 and 2.
             slot<qz_bind_int_fn>(QZ_SLOT_BIND_INT)(st, 1, 1);
         },
         false, 20},
        {"gap in a row", [](int32_t st) { slot<qz_bind_int_fn>(QZ_SLOT_BIND_INT)(st, 1, 1); },
         false, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool request_seen = false;
        ScriptedPeer server(
            {session(), attached([&](Conn& conn) { request_seen = conn.frame().has_value(); })});
        log_in(server);
        int32_t st = slot<qz_prepare_fn>(QZ_SLOT_PREPARE)("000", "0000", nullptr, "s");
        c.shape(st);
        EXPECT_TRUE(no_new_box());
        int32_t r = c.query ? slot<qz_execute_query_fn>(QZ_SLOT_EXECUTE_QUERY)(st)
                            : slot<qz_execute_update_fn>(QZ_SLOT_EXECUTE_UPDATE)(st);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(only_box().second, error_text(c.code));
        // A refused statement is gone as well; the caller has to prepare it again instead of
        // correcting it.
        EXPECT_EQ(query_tables().statements.size(), 0u);
        end_session_connection();
        server.join();
        // Stays false whether no connection was opened or one was closed without a frame. What
        // counts is that no request reached the server.
        EXPECT_FALSE(request_seen);
    }
}

TEST_F(WsclientQuery, BindPositionsOutsideWhatTheWireCarriesAreRefused) {
    // Preparing and binding need no login and no server, since nothing is sent before the
    // statement runs.
    int32_t st = slot<qz_prepare_fn>(QZ_SLOT_PREPARE)("000", "0000", nullptr, "s");
    auto bind_int = slot<qz_bind_int_fn>(QZ_SLOT_BIND_INT);
    for (int32_t bad : {-1, max_parameters, INT_MAX}) {
        EXPECT_EQ(bind_int(st, bad, 1), -1);
        EXPECT_EQ(only_box().second, error_text(err_bad_index));
    }
    // The highest valid position is max_parameters - 1. Binding it alone succeeds, although
    // positions 0 and up are still empty; such a gap is reported only on execution.
    EXPECT_EQ(bind_int(st, max_parameters - 1, 1), 0);
    // A null text with a length above 0 is refused as a null pointer, while an unknown statement
    // handle shares the error of a bad position.
    EXPECT_EQ(slot<qz_bind_text_fn>(QZ_SLOT_BIND_TEXT)(st, 0, nullptr, 3), -1);
    EXPECT_EQ(only_box().second, error_text(err_null_pointer));
    EXPECT_EQ(bind_int(st + 1, 0, 1), -1);
    EXPECT_EQ(only_box().second, error_text(err_bad_index));
}

// A reply cut after the row marker gives 2 and not -1: the cells of a row may come in a later
// frame, so the client goes on reading until it finds the connection closed. A negative column
// count is wrong whatever follows and fails as malformed.
TEST_F(WsclientQuery, PreparedReplyFailures) {
    struct Case {
        const char* name;
        Body reply;
        int32_t code;
        std::string text;
    } cases[] = {
        {"refused", chunk(0x1FFFF).str("no such column"), 18, "no such column"},
        {"cut inside a row", chunk(msg::prepared_query).i16(1).byte(1).str("c").byte(1), 2, ""},
        {"negative column count", chunk(msg::prepared_query).i16(-3), -1, "IMsgBase err"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer server({session(), attached([&](Conn& conn) {
                                 PreparedRequest r;
                                 if (read_prepared(conn, r)) conn.send(c.reply);
                             })});
        log_in(server);
        int32_t st = slot<qz_prepare_fn>(QZ_SLOT_PREPARE)("000", "0000", nullptr, "s");
        EXPECT_EQ(slot<qz_execute_query_fn>(QZ_SLOT_EXECUTE_QUERY)(st), -1);
        Shown expected = shown_form(QZException(c.code, c.text));
        EXPECT_EQ(only_box(), std::make_pair(expected.caption, expected.text));
        EXPECT_EQ(query_tables().results.size(), 0u);
        end_session_connection();
    }
}

// The body in frames of at most size bytes, as a server's stream sends a reply.
void send_in_frames(Conn& c, const Body& body, size_t size) {
    for (size_t at = 0; at < body.b.size(); at += size) {
        auto from = body.b.begin() + static_cast<std::ptrdiff_t>(at);
        c.send(Bytes(from, from + static_cast<std::ptrdiff_t>(std::min(size, body.b.size() - at))));
    }
}

// A streamed reply that ends inside a field, with the server still connected: the exchange
// ends at once as a broken connection, not after the minute's receive time-out. A reply in
// frames of the server's size (here smaller than the client's, as after the setting was
// lowered) still arrives whole.
TEST_F(WsclientQuery, StreamedRepliesCutShortFailAtOnce) {
    struct Minute {
        ConnectionTimeouts before = default_timeouts();
        Minute() {
            ConnectionTimeouts t = before;
            t.request_ms = 60000;
            set_default_timeouts(t);
        }
        ~Minute() { set_default_timeouts(before); }
    } minute;
    ASSERT_GT(max_trans_bytes(), least_max_trans);
    const size_t server_frame = least_max_trans;
    enum Kind { query, update, batch };
    const Body head = chunk(msg::prepared_query).i16(2).byte(3).str("k").byte(3).str("v");
    const std::string long_cell(2 * server_frame, 'c');
    struct Case {
        const char* name;
        Kind kind;
        Body reply;
    } cases[] = {
        {"a row without its second cell", query, Body(head).byte(1).str("a")},
        {"a cell longer than the frame", query, Body(head).byte(1).i32(4000).raw(Bytes(10, 'x'))},
        {"rows without the closing zero byte", query, Body(head).byte(1).str("a").str("b")},
        {"cut after full frames", query, Body(head).byte(1).str(long_cell)},
        {"fewer output values than announced", update,
         chunk(msg::prepared_query_out).i32(3).str("1")},
        {"a refusal cut inside its text", batch, Body{}.i32(-1).i32(50).raw(Bytes(3, 'e'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer server({session(), attached([&](Conn& conn) {
                                 conn.frame();
                                 conn.frame();
                                 send_in_frames(conn, c.reply, server_frame);
                                 conn.client_closed();  // stays connected until the client goes
                             })});
        log_in(server);
        auto started = std::chrono::steady_clock::now();
        int32_t r = 0;
        if (c.kind == batch) {
            int32_t b = slot<qz_batch_create_fn>(QZ_SLOT_BATCH_CREATE)("000", "0000", nullptr);
            slot<qz_batch_add_fn>(QZ_SLOT_BATCH_ADD)(b, "delete");
            r = slot<qz_batch_execute_fn>(QZ_SLOT_BATCH_EXECUTE)(b);
            slot<qz_batch_release_fn>(QZ_SLOT_BATCH_RELEASE)(b);
        } else {
            int32_t st = slot<qz_prepare_fn>(QZ_SLOT_PREPARE)("000", "0000", nullptr, "s");
            r = c.kind == query ? slot<qz_execute_query_fn>(QZ_SLOT_EXECUTE_QUERY)(st)
                                : slot<qz_execute_update_fn>(QZ_SLOT_EXECUTE_UPDATE)(st);
        }
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r, -1);
        EXPECT_EQ(only_box().second, error_text(err_connection_broken));
        EXPECT_LT(took, std::chrono::seconds(1));
        EXPECT_EQ(query_tables().results.size(), 0u);
        end_session_connection();
        server.join();
    }

    ScriptedPeer server(
        {session(), attached([&](Conn& conn) {
             conn.frame();
             conn.frame();
             send_in_frames(conn, Body(head).byte(1).str(long_cell).str("v").byte(0), server_frame);
             conn.client_closed();
         })});
    log_in(server);
    int32_t st = slot<qz_prepare_fn>(QZ_SLOT_PREPARE)("000", "0000", nullptr, "s");
    int32_t h = slot<qz_execute_query_fn>(QZ_SLOT_EXECUTE_QUERY)(st);
    ASSERT_GT(h, 0);
    EXPECT_EQ(result_set(h).cells, (std::vector<std::string>{long_cell, "v"}));
    end_session_connection();
    server.join();
}

TEST_F(WsclientQuery, StatementsRunOnAGivenConnectionOrFailWithoutOne) {
    ScriptedPeer server({session(), attached([](Conn& c) {
                             PreparedRequest r;
                             if (read_prepared(c, r))
                                 c.send(chunk(msg::prepared_query).i16(0).byte(0));
                             c.client_closed();
                         })});
    log_in(server);
    // The caller opens this connection, lends it to the statement and frees it afterwards; running
    // a statement on it does not hand it over.
    qz_connection* conn = slot<qz_new_attached_connection_fn>(QZ_SLOT_NEW_ATTACHED_CONNECTION)();
    ASSERT_NE(conn, nullptr);
    int32_t st = slot<qz_prepare_fn>(QZ_SLOT_PREPARE)("000", "0000", nullptr, "s");
    // A reply with no columns and no rows still yields a valid handle.
    EXPECT_GT(slot<qz_execute_query_on_fn>(QZ_SLOT_EXECUTE_QUERY_ON)(st, conn), 0);
    slot<qz_free_connection_fn>(QZ_SLOT_FREE_CONNECTION)(conn);

    // A non-zero flag asks for a connection that is never attached.
    int32_t other = slot<qz_prepare_fn>(QZ_SLOT_PREPARE)("000", "0000", nullptr, "s");
    EXPECT_EQ(slot<qz_execute_update_ex_fn>(QZ_SLOT_EXECUTE_UPDATE_EX)(other, 1), -1);
    EXPECT_EQ(only_box().second, error_text(err_not_connected));
    EXPECT_EQ(query_tables().statements.size(), 0u);
    end_session_connection();
    server.join();
    // The session and the connection opened by the caller. The failing update added none, although
    // its statement was consumed.
    EXPECT_EQ(server.accepted(), 2);
}

// The code goes out in a frame of its own, and all statements follow in a second one. The server
// answers with 0, or with -1 and a text. Unlike a prepared statement a batch survives its
// execution, successful or not, and can be run again until it is released.
TEST_F(WsclientQuery, BatchSendsEveryStatementInOneRequestAndStays) {
    Bytes code_frame, rest;
    ScriptedPeer server({session(), attached([&](Conn& c) {
                             code_frame = c.frame().value_or(Bytes{});
                             rest = c.frame().value_or(Bytes{});
                             c.send(Body{}.i32(0));
                         }),
                         attached([](Conn& c) {
                             c.frame();
                             c.frame();
                             c.send(Body{}.i32(-1).str("constraint failed"));
                         })});
    log_in(server);
    int32_t b = slot<qz_batch_create_fn>(QZ_SLOT_BATCH_CREATE)("000", "0000", nullptr);
    ASSERT_GT(b, 0);
    EXPECT_EQ(slot<qz_batch_add_fn>(QZ_SLOT_BATCH_ADD)(b, "delete"), 0);
    // The add slot returns the index of the new statement, which the bind and add-row slots take
    // as their second argument.
    EXPECT_EQ(slot<qz_batch_add_fn>(QZ_SLOT_BATCH_ADD)(b, "insert"), 1);
    EXPECT_EQ(slot<qz_batch_bind_text_fn>(QZ_SLOT_BATCH_BIND_TEXT)(b, 0, 0, "d", 1), 0);
    EXPECT_EQ(slot<qz_batch_bind_int_fn>(QZ_SLOT_BATCH_BIND_INT)(b, 1, 0, 5), 0);
    EXPECT_EQ(slot<qz_batch_add_row_fn>(QZ_SLOT_BATCH_ADD_ROW)(b, 1), 0);
    // The null lands in the second row of statement 1, opened by the line before. The 99 is not
    // sent: the bind arrives as kind 0 with the number 0.
    EXPECT_EQ(slot<qz_batch_bind_null2_fn>(QZ_SLOT_BATCH_BIND_NULL2)(b, 1, 0, 99), 0);
    EXPECT_EQ(slot<qz_batch_execute_fn>(QZ_SLOT_BATCH_EXECUTE)(b), 0);
    // Both frames were stored before the script sent the reply that this call waited for, so they
    // are read here without a join, while the peer still has a second script to play.
    EXPECT_EQ(code_frame, Body{}.i32(msg::statement_batch).b);
    BodyReader r(rest.data(), rest.size());
    EXPECT_EQ(r.string(), "000000");
    EXPECT_EQ(r.string(), "000:0000");
    EXPECT_EQ(r.int32(), 2);
    WireStatement first = read_statement(r), second = read_statement(r);
    // Reading the whole frame to its end shows that nothing follows the last statement.
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(first.sql, "delete");
    EXPECT_EQ(first.rows, (std::vector<std::vector<WireBind>>{{{2, 0, "d", {}}}}));
    EXPECT_EQ(second.row_count, 2);
    EXPECT_EQ(second.rows,
              (std::vector<std::vector<WireBind>>{{{1, 5, "", {}}}, {{0, 0, "", {}}}}));

    // Still there after running; the server's refusal is shown with its text.
    EXPECT_EQ(slot<qz_batch_execute_fn>(QZ_SLOT_BATCH_EXECUTE)(b), -1);
    EXPECT_EQ(only_box(), std::make_pair(error_text(err_sql), std::string("constraint failed")));
    slot<qz_batch_release_fn>(QZ_SLOT_BATCH_RELEASE)(b);
    EXPECT_EQ(query_tables().batches.size(), 0u);
}

// Editing a batch reports trouble only through the return value. The -1 cases are an unknown
// batch, statement index 1 in a batch of one, a negative position and a negative statement index.
// Releasing an unknown handle does nothing, and the real batch stays in the table.
TEST_F(WsclientQuery, BatchEditingSlotsFailSilently) {
    int32_t b = slot<qz_batch_create_fn>(QZ_SLOT_BATCH_CREATE)("000", "0000", "");
    // An empty division is kept empty in a batch, whereas a null one was sent as "000000" in the
    // test before.
    EXPECT_EQ(query_tables().batches.find(b)->division, "");
    slot<qz_batch_add_fn>(QZ_SLOT_BATCH_ADD)(b, "s");
    EXPECT_EQ(slot<qz_batch_add_fn>(QZ_SLOT_BATCH_ADD)(b + 1, "s"), -1);
    EXPECT_EQ(slot<qz_batch_add_row_fn>(QZ_SLOT_BATCH_ADD_ROW)(b, 1), -1);
    EXPECT_EQ(slot<qz_batch_bind_int_fn>(QZ_SLOT_BATCH_BIND_INT)(b, 0, -1, 0), -1);
    EXPECT_EQ(slot<qz_batch_bind_bytes_fn>(QZ_SLOT_BATCH_BIND_BYTES)(b, -1, 0, "x", 1), -1);
    slot<qz_batch_release_fn>(QZ_SLOT_BATCH_RELEASE)(b + 7);
    EXPECT_TRUE(no_new_box());
    EXPECT_EQ(query_tables().batches.size(), 1u);
}

// Counts destructions through a pointer, so the counter must outlive each object. The test
// declares it ahead of the table for that reason.
struct Tracked {
    explicit Tracked(int* d) : destroyed(d) {}
    ~Tracked() { ++*destroyed; }
    int* destroyed;
};

TEST(WsclientHandleTable, NumberingStepsOverMinusOneAndZeroAndReplacesOnWrap) {
    EXPECT_EQ(next_handle(0), 1);
    EXPECT_EQ(next_handle(5), 6);
    // One after -2 would be -1, the value the slots return for failure, and then 0; both are
    // skipped and the result is 1. After INT32_MAX numbering goes on at INT32_MIN, so handles can
    // become negative on a long run.
    EXPECT_EQ(next_handle(-2), 1);
    EXPECT_EQ(next_handle(INT32_MAX), INT32_MIN);

    int destroyed = 0;
    HandleTable<Tracked> t;
    EXPECT_EQ(t.insert(std::make_unique<Tracked>(&destroyed)), 1);
    t.set_counter(0);  // wrapped all the way round onto the live handle 1
    // The counter yields 1 again while that handle is in use. The new object takes its place and
    // the old one is destroyed, so the size stays 1; a caller still holding the old handle now
    // reaches the new object.
    EXPECT_EQ(t.insert(std::make_unique<Tracked>(&destroyed)), 1);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(t.size(), 1u);
    t.release(1);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(t.find(1), nullptr);
}

TEST(WsclientResultDecoding, ChunksDivideCellsByColumnsAndKeepHeaders) {
    ResultSet r;
    // Two columns and three cells: 3 / 2 leaves one whole row, and "3" is kept back. The second
    // chunk has no header and adds "4", so 4 / 2 gives two rows and cell (1, 1) is the fourth
    // cell. The first four bytes are skipped because add_chunk() starts behind the code.
    Body first = chunk(0).i16(2).byte(7).str("a").byte(8).str("b").str("1").str("2").str("3");
    BodyReader a(first.b.data() + 4, first.b.size() - 4);
    r.add_chunk(a);
    EXPECT_EQ(r.rows, 1);  // a half row waits for the next chunk
    Body second = chunk(0).str("4");
    BodyReader b(second.b.data() + 4, second.b.size() - 4);
    r.add_chunk(b);
    EXPECT_EQ(r.rows, 2);
    EXPECT_EQ(r.column_types, (std::vector<uint8_t>{7, 8}));
    EXPECT_EQ(r.column_names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.cell(1, 1), "4");
}

}  // namespace
