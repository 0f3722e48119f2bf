// Remote SQL against a real work server, byte by byte: every request kind, its replies and
// errors, the frames replies are split into, and clients that may not or cannot be served.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "peers.h"
#include "platform/text.h"
#include "raw_client.h"
#include "server/store/database.h"
#include "server/store/pg_database.h"
#include "suite_peer.h"
#include "wsclient/errors.h"

namespace {

using qzserver::Reply;
using qztest::Peer;
using servertest::RawClient;

// The limit is 2,097,152 bytes and frame() uses it when a caller names no other. The large-result
// test relies on where it lies: a value of 1,900,000 bytes fits in one frame, one of 3,000,000
// does not.
constexpr uint32_t client_buffer = 2 * 1024 * 1024;

// One request kind of the flat family or the streamed family, and a reader of its replies.
class SqlClient {
  public:
    // The handshake comes before the login because the login block is encrypted with the key
    // halves it yields. A null user skips the login and leaves status_ at -1, which gives the
    // tests a connection that may still attach or act as a stranger.
    SqlClient(const Peer& p, const char* user) : c_(p) {
        EXPECT_TRUE(c_.handshake());
        if (user) status_ = c_.login(p.account(user)).status;
    }
    int32_t status() const { return status_; }
    RawClient& raw() { return c_; }

    // A flat request in one frame.
    void flat(const Reply& body) { send_frame(body.body()); }
    // Code alone, then the rest, as the client's frame streams send them.
    void streamed(int32_t code, const Reply& rest) {
        send_frame(Reply().int32(code).body());
        send_frame(rest.body());
    }
    // ASSERT_TRUE needs a function that returns void. It leaves this function alone when it fails,
    // so the calling test runs on to its next read.
    void send_frame(const std::string& body) {
        ASSERT_TRUE(Reply().raw(body).send(c_.fd(), 8 * 1024 * 1024));
    }

    // The next reply frame, no longer than the client's 2 MB buffer.
    std::string frame(uint32_t capacity = client_buffer) {
        // The string is sized to the capacity first, because recv_frame writes into it, and then
        // cut to the length received. A negative result records a failure and gives an empty
        // string, the same as an empty frame, so callers that can meet either check for empty.
        std::string body(capacity, '\0');
        int n = wsclient::recv_frame(c_.fd(), body.data(), capacity);
        EXPECT_GE(n, 0) << "reply frame over " << capacity << " bytes";
        body.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return body;
    }
    // Reads fields across frames, as the client's frame stream does.
    qzserver::FrameReader& stream() { return reader_; }

  private:
    RawClient c_;
    int32_t status_ = -1;
    // Declared after c_, since members are initialised in that order and this one needs the open
    // descriptor. Login reads through RawClient's own reader, frame() reads the socket directly
    // and stream() uses this one, so a reply has to be read to its end by the reader that began
    // it.
    qzserver::FrameReader reader_{c_.fd(), 4096};
};

// The cells lie in one flat list, row after row: with two columns, row i has its cells at 2 * i
// and 2 * i + 1. When an error comes after some chunks, the columns and cells read before it stay
// beside the error text.
struct Result {
    std::vector<std::pair<uint8_t, std::string>> columns;
    std::vector<std::string> cells;
    size_t frames = 0;
    std::string error;  // the 0x1FFFF text
};

// Column types and names stand at the head of the first chunk; later chunks hold cells alone. No
// cell count is sent, so the end of the frame ends the cells, and a caller must pass first as true
// exactly once for each result.
void add_chunk(Result& r, wsclient::BodyReader& b, bool first) {
    if (first) {
        int16_t n = b.int16();
        for (int i = 0; i < n; ++i) {
            uint8_t t = b.byte();
            r.columns.emplace_back(t, b.string());
        }
    }
    while (b.remaining() > 0) r.cells.push_back(b.string());
}

// The reply of a plain query: 0x10004 chunks up to 0x10005, or 0x1FFFF.
Result read_result(SqlClient& c) {
    Result r;
    for (bool first = true;; first = false) {
        std::string f = c.frame();
        // An empty frame has no code to read, so it ends the loop with a marker text. Tests that
        // expect an empty error then fail with that marker in the message.
        if (f.empty()) {
            r.error = "<no frame>";
            return r;
        }
        ++r.frames;
        wsclient::BodyReader b(f.data(), f.size());
        int32_t code = b.int32();
        if (code == 0x1FFFF) {
            r.error = b.string();
            return r;
        }
        EXPECT_TRUE(code == 0x10004 || code == 0x10005) << std::hex << code;
        add_chunk(r, b, first);
        // 0x10004 announces another chunk and 0x10005 is the last. An unexpected code has already
        // recorded a failure above and ends the loop as well, rather than waiting for a frame that
        // may not come.
        if (code != 0x10004) return r;
    }
}

// Queries and executions share this layout and differ in the code and in how the reply is read.
// Division and scope travel with each request, so a test can name others than those of its login.
Reply plain(int32_t code, const std::string& sql, const std::string& division = "000000",
            const std::string& scope = "000:0000") {
    Reply r;
    r.int32(code).string(division).string(scope).string(sql).int16(0);
    return r;
}

Result query(SqlClient& c, const std::string& sql, const std::string& division = "000000",
             const std::string& scope = "000:0000") {
    c.flat(plain(0x10001, sql, division, scope));
    return read_result(c);
}

// The reply of a plain execution: "" when done, else the server's text.
std::string execute(SqlClient& c, const std::string& sql) {
    // Success and failure share one string, so a test can compare the result with "" or with the
    // exact text. A code that is neither 0x10006 nor 0x1FFFF records a failure, and its text is
    // still returned.
    c.flat(plain(0x10002, sql));
    std::string f = c.frame();
    wsclient::BodyReader b(f.data(), f.size());
    int32_t code = b.int32();
    if (code == 0x10006) return {};
    EXPECT_EQ(code, 0x1FFFF);
    return b.string();
}

// One bound value in its wire kind.
struct Bind {
    // The kind decides which field is sent: kinds 1 and 4 use number, kinds 2, 3 and 5 use text,
    // and kind 0 has no payload at all.
    uint8_t kind;
    int32_t number = 0;
    std::string text;
};
Bind null_() {
    return {0, 0, {}};
}
Bind int_(int32_t v) {
    return {1, v, {}};
}
Bind text_(std::string t) {
    return {2, 0, std::move(t)};
}
Bind bytes_(std::string t) {
    return {3, 0, std::move(t)};
}
// An output carries a size where an integer would carry its value. It takes a place in the row
// like an input, so the numbers of the placeholders count it.
Bind output_(int32_t size) {
    return {4, size, {}};
}
// The low half goes first, each half with its lowest byte first. pair_(1, 1) gives the bytes 1 0 0
// 0 1 0 0 0, which stand for 1 + 1 * 4294967296 = 4294967297, the value the batch test expects
// back.
Bind pair_(uint32_t low, uint32_t high) {
    std::string raw(8, '\0');
    for (int i = 0; i < 4; ++i) {
        raw[i] = static_cast<char>(low >> (8 * i));
        raw[4 + i] = static_cast<char>(high >> (8 * i));
    }
    return {5, 0, raw};
}

// Writes one statement: its text, the row count, the row width and then the values. The width is
// taken from the first row, so the rows must all be equally wide or the reader loses its place.
// One empty row gives counts 1 and 0; no rows give 0 and 0.
void body(Reply& r, const std::string& sql, const std::vector<std::vector<Bind>>& rows) {
    r.string(sql).int32(static_cast<int32_t>(rows.size()));
    r.int16(static_cast<int16_t>(rows.empty() ? 0 : rows[0].size()));
    for (const auto& row : rows) {
        for (const auto& v : row) {
            r.byte(v.kind);
            if (v.kind == 1 || v.kind == 4) r.int32(v.number);
            if (v.kind == 2 || v.kind == 3) r.string(v.text);
            // A pair is eight bytes by definition and goes out without a length, unlike text and
            // bytes, which are written as strings.
            if (v.kind == 5) r.raw(v.text);
        }
    }
}

// A query fills columns and rows, an update fills outputs. If the server refuses either, error
// alone is set.
struct Prepared {
    std::vector<std::pair<uint8_t, std::string>> columns;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> outputs;
    std::string error;
};

// 0x1000F (query) or 0x1000E (update) with one statement.
Prepared prepared(SqlClient& c, int32_t code, const std::string& sql,
                  const std::vector<std::vector<Bind>>& rows,
                  const std::string& division = "000000") {
    // The request goes out as the code and then one body frame. The reply is read through stream()
    // because its fields may cross the borders of the small frames it arrives in.
    Reply r;
    r.string(division).string("000:0000");
    body(r, sql, rows);
    c.streamed(code, r);
    auto& in = c.stream();
    Prepared p;
    int32_t got = in.int32();
    // A successful reply repeats the code of the request. Any other code is taken as a refusal,
    // with the server's text behind it.
    if (got != code) {
        p.error = in.string(1 << 20);
        return p;
    }
    if (code == 0x1000E) {
        int32_t n = in.int32();
        for (int i = 0; i < n; ++i) p.outputs.push_back(in.string(1 << 20));
        return p;
    }
    int16_t n = in.int16();
    for (int i = 0; i < n; ++i) {
        uint8_t t = in.byte();
        p.columns.emplace_back(t, in.string(1 << 20));
    }
    // No row count is sent: a nonzero byte stands before each row and a zero byte ends them.
    // Reading that zero leaves the stream at the start of the next reply, which is what lets one
    // connection run several of these calls.
    while (in.byte() != 0) {
        std::vector<std::string> row;
        for (int i = 0; i < n; ++i) row.push_back(in.string(1 << 20));
        p.rows.push_back(std::move(row));
    }
    return p;
}

// 0x1000D: "" when the status is not -1, else the server's text.
std::string batch(SqlClient& c,
                  const std::vector<std::pair<std::string, std::vector<std::vector<Bind>>>>& s) {
    Reply r;
    r.string("000000").string("000:0000").int32(static_cast<int32_t>(s.size()));
    for (const auto& [sql, rows] : s) body(r, sql, rows);
    c.streamed(0x1000D, r);
    if (c.stream().int32() != -1) return {};
    std::string text = c.stream().string(1 << 20);
    // An empty text would look like success to the caller, so a refusal without words is given a
    // marker of its own.
    return text.empty() ? "<empty text>" : text;
}

class RemoteSql : public qztest::SuitePeer<RemoteSql> {
  protected:
};

TEST_F(RemoteSql, PlainQueryGivesColumnsTypesAndCells) {
    SqlClient c(*peer, "zhangsan");
    ASSERT_EQ(c.status(), 2);
    auto r = query(c, "select k, v from sys_config where k <> 'child' order by k");
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.columns.size(), 2u);
    EXPECT_EQ(r.columns[0], (std::pair<uint8_t, std::string>{3, "k"}));
    EXPECT_EQ(r.columns[1].second, "v");
    std::map<std::string, std::string> config;
    // The query selects two columns, so the flat cells pair up as key and value. The test i + 1 <
    // size keeps an odd last cell from being read past the end.
    for (size_t i = 0; i + 1 < r.cells.size(); i += 2) config[r.cells[i]] = r.cells[i + 1];
    EXPECT_EQ(config["appversion"], "75");
    EXPECT_EQ(config["maxtransbyte"], "4096");
    EXPECT_TRUE(config.count("parentdiv"));
    EXPECT_TRUE(config.count("dbversion"));
    EXPECT_FALSE(config.count("child"));

    // A query without rows still answers with one frame, which carries the three column headers
    // and no cells.
    auto none = query(c, "select k, v, 1 as n from sys_config where k = 'nothing'");
    EXPECT_EQ(none.error, "");
    EXPECT_EQ(none.columns.size(), 3u);
    EXPECT_TRUE(none.cells.empty());
    EXPECT_EQ(none.frames, 1u);

    // The organisation scope, with the login division.
    const auto& a = peer->account("zhangsan");
    auto org = query(c, "select count(*) from t_pubuser where div = '" + a.division + "'",
                     a.division, "005:2024");
    EXPECT_EQ(org.error, "");
    EXPECT_EQ(org.cells.size(), 1u);
    // The login stays the same in this line and the next. The first names a scope that is not
    // there, the second a division, so each refusal comes from the field that was changed.
    EXPECT_NE(query(c, "select 1", "000000", "005:1999").error, "");  // no such scope here
    EXPECT_NE(query(c, "select 1", "999999").error, "");              // a division not served
}

TEST_F(RemoteSql, LargeResultsComeInChunksThatFitTheClientBuffer) {
    SqlClient c(*peer, "lisi");
    ASSERT_EQ(c.status(), 2);
    auto r =
        query(c,
              "with recursive n(i) as (select 1 union all select i + 1 from n where i < 200000)"
              " select i, 'abcdefghijklmnopqrstuvwxyz' from n");
    // There are 200000 rows of two cells, hence 400000 cells, with the last number at index
    // 399998. The letters alone take 26 * 200000 = 5,200,000 bytes, which need at least three
    // frames of 2,097,152 bytes.
    ASSERT_EQ(r.error, "");
    EXPECT_GT(r.frames, 2u);
    ASSERT_EQ(r.cells.size(), 400000u);
    EXPECT_EQ(r.cells[0], "1");
    EXPECT_EQ(r.cells[399998], "200000");
    EXPECT_EQ(r.columns[0].first, 1);  // integer

    // A single value the client could not take in one frame is an error, not a broken frame.
    auto big = query(c, "select randomblob(3000000)");
    EXPECT_NE(big.error, "");
    // The value leaves 197,152 bytes of the buffer for the code, the column headers and the other
    // cell, so the whole reply still fits in one frame.
    auto fits = query(c, "select length(randomblob(1900000)), randomblob(1900000)");
    EXPECT_EQ(fits.error, "");
    ASSERT_EQ(fits.cells.size(), 2u);
    EXPECT_EQ(fits.cells[1].size(), 1900000u);
}

// A query that draws from a sequence writes while its rows come: they come whole, each value
// once, by either request kind.
TEST_F(RemoteSql, QueriesThatDrawFromASequenceGiveTheirRowsWhole) {
    SqlClient c(*peer, "sunqi");
    ASSERT_EQ(c.status(), 2);
    const std::string draws =
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < 3000)"
        " select SEQ_FRIEND_GROUP_ID.nextval, i from n";
    auto plain_rows = query(c, draws);
    ASSERT_EQ(plain_rows.error, "");
    ASSERT_EQ(plain_rows.cells.size(), 6000u);
    auto streamed = prepared(c, 0x1000F, draws, {{}});
    ASSERT_EQ(streamed.error, "");
    ASSERT_EQ(streamed.rows.size(), 3000u);
    std::set<std::string> values;
    for (size_t i = 0; i < plain_rows.cells.size(); i += 2) values.insert(plain_rows.cells[i]);
    for (const auto& row : streamed.rows) values.insert(row[0]);
    EXPECT_EQ(values.size(), 6000u);

    // Each draw is committed as it is made, so the rows stream as any others, however many.
    const std::string more =
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < 30000)"
        " select SEQ_FRIEND_GROUP_ID.nextval, '" +
        std::string(100, 'x') + "' from n";
    auto large = query(c, more);
    EXPECT_EQ(large.error, "");
    EXPECT_EQ(large.cells.size(), 60000u);
    EXPECT_GT(large.frames, 2u);
    EXPECT_EQ(query(c, "select 1").cells, std::vector<std::string>{"1"});
}

TEST_F(RemoteSql, ExecutionsBlocksAndTheirErrorTexts) {
    SqlClient user(*peer, "wangwu");
    SqlClient admin(*peer, "admin");
    ASSERT_EQ(user.status(), 2);
    ASSERT_EQ(admin.status(), 2);

    EXPECT_EQ(execute(user, "insert into sys_ini values ('110000', '1003', 'x#1', 'a')"), "");
    EXPECT_EQ(execute(user, "select * from no_such_table"), "no such table: no_such_table");
    // The exact text is compared because the client shows it to the user. The source holds it in
    // another encoding than the server sends, hence the conversion to GBK.
    EXPECT_EQ(execute(user, "update sys_config set v = '1' where k = 'appversion'"),
              platform::gbk("只有管理员可以修改表 ") + "sys_config");
    for (const char* refused : {"create table x (a)", "drop table t_friend",
                                "pragma table_info(sys_ini)", "attach database 'x.db' as x",
                                "select * from qz_account", "select 1; delete from t_friend"}) {
        std::string text = execute(user, refused);
        EXPECT_NE(text, "") << refused;
    }
    EXPECT_EQ(query(user, "select count(*) from sys_ini where key = 'x#1'").cells,
              std::vector<std::string>{"1"});

    // A block runs whole or not at all.
    EXPECT_EQ(execute(admin,
                      "begin update sys_config set v = '76' where k = 'appversion';"
                      "update sys_config set v = '9' where k = 'dbversion';end;"),
              "");
    // The first update is valid by itself. If the block were not undone when the second fails,
    // appversion would read 77 below.
    EXPECT_NE(execute(admin,
                      "begin update sys_config set v = '77' where k = 'appversion';"
                      "update no_such set v = 1;end;"),
              "");
    // Here the user may do the first statement but not the second. Both the deleted row and
    // appversion are checked below, so neither half may have been kept.
    EXPECT_NE(execute(user,
                      "begin delete from sys_ini where key = 'x#1';"
                      "update sys_config set v = '78' where k = 'appversion';end;"),
              "");
    // 76 and 9 come from the block that succeeded; 77 or 78 would mean that part of a failed block
    // had stayed.
    EXPECT_EQ(
        query(user, "select v from sys_config where k in ('appversion', 'dbversion') order by k")
            .cells,
        (std::vector<std::string>{"76", "9"}));
    EXPECT_EQ(query(user, "select count(*) from sys_ini where key = 'x#1'").cells,
              std::vector<std::string>{"1"});
    // Puts appversion back to 75, the value the plain query test expects to find.
    EXPECT_EQ(execute(admin,
                      "begin update sys_config set v = '75' where k = 'appversion';"
                      "update sys_config set v = '1' where k = 'dbversion';end;"),
              "");
}

TEST_F(RemoteSql, OnlyLoggedInOrAttachedConnectionsRunSql) {
    // An attached connection runs SQL for its session.
    SqlClient session(*peer, "sunqi");
    ASSERT_EQ(session.status(), 2);
    // This connection has its own handshake. The attach block names the session's key halves but
    // is encrypted with the new connection's own, so both sets are needed; status 2 means success,
    // as it does for a login.
    SqlClient attached(*peer, nullptr);
    ASSERT_EQ(attached.raw().attach(session.raw().halves()), 2);
    EXPECT_EQ(query(attached, "select 1").cells, std::vector<std::string>{"1"});

    // Before logging in: a refusal the client can show, then the connection is closed.
    for (int32_t code : {0x10001, 0x10002}) {
        // Each code needs a fresh connection because the refusal closes the one it came on. The
        // refusal must be read before closed_by_server(), which discards whatever is still
        // waiting.
        SqlClient stranger(*peer, nullptr);
        stranger.flat(plain(code, "select * from t_friend"));
        std::string f = stranger.frame();
        wsclient::BodyReader b(f.data(), f.size());
        EXPECT_EQ(b.int32(), 0x1FFFF);
        EXPECT_NE(b.string(), "");
        EXPECT_TRUE(stranger.raw().closed_by_server());
    }
    SqlClient stranger(*peer, nullptr);
    // A streamed request is refused in its own reply form, a status of -1 and a text. batch()
    // would return "" for any other first number, even an error code of the flat family.
    EXPECT_EQ(batch(stranger, {{"delete from t_friend", {{}}}}).empty(), false);
    EXPECT_TRUE(stranger.raw().closed_by_server());
}

TEST_F(RemoteSql, ListExecutionRunsEveryTextInOneTransaction) {
    SqlClient c(*peer, "zhangsan");
    ASSERT_EQ(c.status(), 2);
    // The header frame carries a scope and a count but no division, and each text follows in a
    // frame of its own. One reply answers the whole list, so it is read after the last text has
    // been sent.
    auto list = [&](const std::vector<std::string>& texts) {
        c.send_frame(Reply()
                         .int32(0x10007)
                         .string("000:0000")
                         .int32(static_cast<int32_t>(texts.size()))
                         .body());
        for (const auto& t : texts) c.send_frame(Reply().string(t).body());  // a frame each
        std::string f = c.frame();
        wsclient::BodyReader b(f.data(), f.size());
        int32_t code = b.int32();
        return code == 0x10006 ? std::string() : b.string();
    };
    EXPECT_EQ(list({"insert into sys_ini values ('110000', '1001', 'l#1', '1')",
                    "insert into sys_ini values ('110000', '1001', 'l#2', '2')"}),
              "");
    EXPECT_EQ(list({}), "");
    // The delete matches both rows and would succeed alone. The count of 2 below shows that the
    // failing insert took it back.
    EXPECT_NE(list({"delete from sys_ini where key like 'l#%'", "insert into nowhere values (1)"}),
              "");
    EXPECT_EQ(query(c, "select count(*) from sys_ini where key like 'l#%'").cells,
              std::vector<std::string>{"2"});
}

TEST_F(RemoteSql, RecordSetResultsArePlacedByTheirPaths) {
    SqlClient c(*peer, "zhangsan");
    ASSERT_EQ(c.status(), 2);
    c.flat(Reply()
               .int32(0x10008)
               .string("000:0000")
               .string("--@ top/middle/leaf\nselect 1 as a, 2 as b;\n"
                       "--@ alone\nselect 'x' as c;\n"
                       "select * from nowhere;\n"
                       "select 4 as d")
               .int16(0));
    std::vector<std::string> seen;
    // The limit ends the loop if the closing 0x10008 does not come; the list compared below has
    // seven entries.
    for (int i = 0; i < 20; ++i) {
        std::string f = c.frame();
        ASSERT_FALSE(f.empty());
        wsclient::BodyReader b(f.data(), f.size());
        int32_t code = b.int32();
        if (code == 0x10008) break;
        if (code == 0x10005 || code == 0x10004) {
            Result r;
            // Each result here is small enough for one frame and has its own columns, so each
            // frame is read as a first chunk.
            add_chunk(r, b, true);
            std::string s = "result";
            for (const auto& col : r.columns) s += " " + col.second;
            for (const auto& cell : r.cells) s += " " + cell;
            seen.push_back(s);
        } else if (code == 0x10009) {
            std::string s = "path";
            int16_t n = b.int16();
            for (int k = 0; k < n; ++k) s += " " + b.string();
            seen.push_back(s);
        } else {
            ASSERT_EQ(code, 0x1FFFF);
            seen.push_back("error " + b.string());
        }
    }
    // Each path follows its result, with the innermost name first: top/middle/leaf arrives as leaf
    // middle top. The third statement gives an error with its number and no path, and the fourth
    // still runs. Having no path line, it is placed under its number, 4.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "result a b 1 2", "path leaf middle top", "result c x", "path alone",
                        "error 3: no such table: nowhere", "result d 4", "path 4"}));
}

TEST_F(RemoteSql, BatchesBindEveryKindAndRunAsOneTransaction) {
    SqlClient c(*peer, "zhangsan");
    ASSERT_EQ(c.status(), 2);
    const auto& a = peer->account("zhangsan");
    // The quote would end a literal if the value were pasted into the statement. That it comes
    // back unchanged, and that t_friend can still be counted, shows that it travelled as a bound
    // value.
    std::string hostile = "it's'); drop table t_friend; --";
    std::string div = a.division;
    EXPECT_EQ(batch(c, {{"delete from sys_ini where div=:1 and user_id=:2",
                         {{text_(div), text_("1001")}}},
                        {"insert into sys_ini (div, user_id, key, value) values (:1,:2,:3,:4)",
                         {{text_(div), text_("1001"), text_("zhangsanConfig#a"), text_(hostile)},
                          {text_(div), text_("1001"), text_("zhangsanConfig#b"), null_()}}}}),
              "");
    auto rows = prepared(c, 0x1000F,
                         "select key, value from sys_ini where div=:1 and user_id=:2 order by key",
                         {{text_(div), text_("1001")}});
    ASSERT_EQ(rows.error, "");
    // The null bound for the second row reads back as an empty string, since a cell has no form of
    // its own for null.
    EXPECT_EQ(rows.rows, (std::vector<std::vector<std::string>>{{"zhangsanConfig#a", hostile},
                                                                {"zhangsanConfig#b", ""}}));
    EXPECT_EQ(query(c, "select count(*) from t_friend").error, "");

    // The second statement fails: the first is undone.
    std::string why = batch(
        c, {{"delete from sys_ini where div=:1 and user_id=:2", {{text_(div), text_("1001")}}},
            {"insert into nowhere values (:1)", {{int_(1)}}}});
    EXPECT_NE(why, "");
    // The two rows inserted above are still there, so the delete that ran before the failing
    // insert was undone.
    EXPECT_EQ(prepared(c, 0x1000F, "select count(*) from sys_ini where div=:1 and user_id=:2",
                       {{text_(div), text_("1001")}})
                  .rows,
              (std::vector<std::vector<std::string>>{{"2"}}));
    // A plain user may not write the shared tables in a batch either.
    EXPECT_EQ(batch(c, {{"update sys_config set v = :1", {{text_("x")}}}}),
              platform::gbk("只有管理员可以修改表 ") + "sys_config");

    // Integer, bytes, pair and null kinds arrive as the values they stand for.
    std::vector<Bind> values = {int_(-5), bytes_(std::string("\0\x01\xff", 3)), pair_(1, 1),
                                null_()};
    // typeof and hex belong to SQLite, so on PostgreSQL the same four values are checked by what
    // they read back as. The bytes include a zero, which is why the strings are built with an
    // explicit length of 3.
    if (qztest::on_postgresql()) {
        // The types as SQLite names them are SQLite's own.
        auto kinds = prepared(c, 0x1000F, "select :1, :2, :3, :4 is null", {values});
        ASSERT_EQ(kinds.error, "");
        EXPECT_EQ(kinds.rows, (std::vector<std::vector<std::string>>{
                                  {"-5", std::string("\0\x01\xff", 3), "4294967297", "1"}}));
        return;
    }
    // :1 and :2 each appear twice but are bound once: the numbers name values in the row, not
    // places in the text. The -5 must arrive as an integer and the three bytes as a blob, not as
    // text.
    auto kinds = prepared(c, 0x1000F, "select :1, typeof(:1), hex(:2), typeof(:2), :3, :4 is null",
                          {values});
    ASSERT_EQ(kinds.error, "");
    EXPECT_EQ(kinds.rows, (std::vector<std::vector<std::string>>{
                              {"-5", "integer", "0001FF", "blob", "4294967297", "1"}}));
}

TEST_F(RemoteSql, PreparedUpdatesFillOutputsFromReturningInto) {
    SqlClient c(*peer, "lisi");
    ASSERT_EQ(c.status(), 2);
    const auto& a = peer->account("lisi");
    const std::string insert_group =
        "insert into t_friend_group(id, user_id, div_id, friend_group_name) VALUES "
        "(SEQ_FRIEND_GROUP_ID.nextval, :1, :2, :3) returning id, friend_group_name into :4, :5";
    auto first = prepared(c, 0x1000E, insert_group,
                          {{int_(1002), text_(a.division), text_("g1"), output_(32), output_(64)}});
    // The names after "into" are the fourth and fifth values of the row, both bound as outputs.
    // Their values come back as text in that order: the new id, then the group name.
    ASSERT_EQ(first.error, "");
    ASSERT_EQ(first.outputs.size(), 2u);
    EXPECT_EQ(first.outputs[1], "g1");
    auto second =
        prepared(c, 0x1000E, insert_group,
                 {{int_(1002), text_(a.division), text_("g2"), output_(32), output_(64)}});
    ASSERT_EQ(second.outputs.size(), 2u);
    // Both ids are drawn from the same sequence with nothing drawing in between, so the second is
    // one higher.
    EXPECT_EQ(std::stoi(second.outputs[0]), std::stoi(first.outputs[0]) + 1);

    // Without outputs: no values. With several rows: one run per row.
    auto plain_update =
        prepared(c, 0x1000E, "update t_friend_group set friend_group_name = :1 where id = :2",
                 {{text_("r1"), text_(first.outputs[0])}, {text_("r2"), text_(second.outputs[0])}});
    EXPECT_EQ(plain_update.error, "");
    EXPECT_TRUE(plain_update.outputs.empty());
    EXPECT_EQ(
        prepared(c, 0x1000F,
                 "select friend_group_name from t_friend_group where user_id = :1 order by id",
                 {{int_(1002)}})
            .rows,
        (std::vector<std::vector<std::string>>{{"r1"}, {"r2"}}));

    // Outputs the statement does not fill, or on several rows, are refused.
    EXPECT_NE(
        prepared(c, 0x1000E, "delete from t_friend_group where id = :1", {{int_(0), output_(8)}})
            .error,
        "");
    // The statement does fill its output, but two rows would give two values for one place, so it
    // is refused.
    EXPECT_NE(prepared(c, 0x1000E, "delete from t_friend_group where id = :1 returning id into :2",
                       {{int_(0), output_(8)}, {int_(1), output_(8)}})
                  .error,
              "");
    // Here "into" names :1, which the row binds as an integer and not as an output.
    EXPECT_NE(prepared(c, 0x1000E, "delete from t_friend_group where id = :1 returning id into :1",
                       {{int_(0)}})
                  .error,
              "");
    // A prepared query takes one row and no outputs; the connection goes on after errors.
    EXPECT_NE(prepared(c, 0x1000F, "select :1", {{int_(1)}, {int_(2)}}).error, "");
    EXPECT_NE(prepared(c, 0x1000F, "select :1", {{output_(4)}}).error, "");
    // The refusals above leave the connection usable. The sum is 2 because the 1 is bound as a
    // number.
    EXPECT_EQ(prepared(c, 0x1000F, "select :1 + 1", {{int_(1)}}).rows,
              (std::vector<std::vector<std::string>>{{"2"}}));
}

TEST_F(RemoteSql, StreamedRepliesUseFramesOfTheStreamSize) {
    SqlClient c(*peer, "zhangsan");
    ASSERT_EQ(c.status(), 2);
    Reply r;
    r.string("000000").string("000:0000");
    // 500 rows with a text of 100 bytes each make over 50,000 bytes, which need at least 13 frames
    // of 4096. The check for more than 10 therefore fails if larger frames are used.
    body(r,
         "with recursive n(i) as (select 1 union all select i + 1 from n where i < 500)"
         " select i, :1 from n",
         {{text_(std::string(100, 'v'))}});
    c.streamed(0x1000F, r);
    // Read frame by frame with the client's default stream buffer, until the reply parses.
    std::string all;
    size_t frames = 0;
    while (true) {
        std::string f = c.frame(4096);
        ASSERT_FALSE(f.empty());
        ++frames;
        all += f;
        // The reply has no total length, so the parse starts again from the first byte after each
        // frame. A reader that runs out of bytes throws, which here means that another frame is
        // needed. The checks on row count and leftover bytes are reached when the closing zero
        // byte has arrived.
        try {
            wsclient::BodyReader b(all.data(), all.size());
            ASSERT_EQ(b.int32(), 0x1000F);
            int16_t n = b.int16();
            for (int i = 0; i < n; ++i) b.byte(), b.string();
            size_t rows = 0;
            while (b.byte() != 0) {
                for (int i = 0; i < n; ++i) b.string();
                ++rows;
            }
            EXPECT_EQ(rows, 500u);
            EXPECT_EQ(b.remaining(), 0u);
            break;
        } catch (const wsclient::QZException&) {
        }
    }
    EXPECT_GT(frames, 10u);
}

TEST_F(RemoteSql, RequestsOverTheirLimitsCloseTheConnection) {
    // The text names the case in a failure message, and the function sends a request that breaks
    // one limit on a connection already logged in.
    struct Case {
        const char* what;
        std::function<void(SqlClient&)> send;
    } cases[] = {
        {"negative row count",
         [](SqlClient& c) {
             c.streamed(
                 0x1000E,
                 Reply().string("000000").string("000:0000").string("select 1").int32(-1).int16(0));
         }},
        {"unknown bind kind",
         [](SqlClient& c) {
             // The kinds in use run from 0 to 5, so 9 has no known length and nothing after it
             // could be read.
             c.streamed(0x1000F, Reply()
                                     .string("000000")
                                     .string("000:0000")
                                     .string("select :1")
                                     .int32(1)
                                     .int16(1)
                                     .byte(9));
         }},
        {"values beyond the limit",
         [](SqlClient& c) {
             // Each count fits its field, but 100000 * 30000 is 3,000,000,000, more than a signed
             // 32-bit number holds. No values follow, so the refusal has to come from the counts
             // alone.
             c.streamed(0x1000D, Reply()
                                     .string("000000")
                                     .string("000:0000")
                                     .int32(1)
                                     .string("select 1")
                                     .int32(100000)
                                     .int16(30000));
         }},
        {"statement count beyond the limit",
         [](SqlClient& c) {
             c.streamed(0x1000D, Reply().string("000000").string("000:0000").int32(0x7fffffff));
         }},
        {"text longer than the request",
         [](SqlClient& c) {
             // The number stands where the length of the statement text belongs. It claims
             // 2,147,483,632 bytes in a frame that ends right there.
             c.flat(Reply().int32(0x10001).string("000000").string("000:0000").int32(0x7ffffff0));
         }},
        {"list count beyond the limit",
         [](SqlClient& c) { c.flat(Reply().int32(0x10007).string("000:0000").int32(-3)); }},
    };
    for (const auto& k : cases) {
        // A new login for each case, because the case before it has closed its connection.
        SqlClient c(*peer, "wangwu");
        ASSERT_EQ(c.status(), 2);
        k.send(c);
        EXPECT_TRUE(c.raw().closed_by_server()) << k.what;
    }
    // And the server goes on serving.
    SqlClient c(*peer, "wangwu");
    ASSERT_EQ(c.status(), 2);
    EXPECT_EQ(query(c, "select 1").cells, std::vector<std::string>{"1"});
}

// Only plain functions run: the library's pointer-handing and loading functions are refused
// before anything runs, while the functions the client's statements use keep working.
TEST_F(RemoteSql, OnlyPlainFunctionsRun) {
    SqlClient c(*peer, "sunqi");
    ASSERT_EQ(c.status(), 2);
    struct Case {
        const char* sql;
        const char* cells;  // joined by '|'; null: refused
    } cases[] = {
        {"select count(*) from sys_config where k = 'appversion'", "1"},
        {"select length(v), upper('ab'), lower('AB'), coalesce(null, 'c'), ifnull(v, 'd')"
         " from sys_config where k = 'appversion'",
         "2|AB|ab|c|75"},
        {"select max(k), min(k), count(distinct k) from sys_config where k like 'appv%'",
         "appversion|appversion|1"},
        {"select replace('a-b', '-', '+'), trim('  x '), abs(-3), substr('abc', 2)", "a+b|x|3|bc"},
        {"select length(randomblob(8))", "8"},
        {"select fts3_tokenizer('simple')", nullptr},
        {"select hex(fts3_tokenizer('simple', x'0000000000000000'))", nullptr},
        {"select load_extension('libc.so.6')", nullptr},
        {"select sqlite_compileoption_get(0)", nullptr},
        {"select 1 from sys_config where fts3_tokenizer('porter') is not null", nullptr},
    };
    for (const auto& k : cases) {
        auto r = query(c, k.sql);
        if (!k.cells) {
            EXPECT_NE(r.error, "") << k.sql;
            EXPECT_TRUE(r.cells.empty()) << k.sql;
            continue;
        }
        EXPECT_EQ(r.error, "") << k.sql;
        std::string joined;
        for (size_t i = 0; i < r.cells.size(); ++i) joined += (i ? "|" : "") + r.cells[i];
        EXPECT_EQ(joined, k.cells) << k.sql;
    }
    EXPECT_EQ(query(c, "select fts3_tokenizer('simple')").error,
              platform::gbk("不允许调用函数 ") + "fts3_tokenizer");
}

}  // namespace

// A statement of some seconds' work for the store, on either backend.
std::string heavy(int64_t steps) {
    return "select count(*) from (with recursive n(i) as (select 1 union all select i + 1 from n"
           " where i < " +
           std::to_string(steps) + ") select i from n) t";
}

// One user's blocks that write and then compute, on eight connections at once: the store
// stays free for everybody else's logins and polls, and each block stops at the request's
// limit as a whole, however many statements it has.
TEST(RemoteSqlShare, OtherUsersLogInAndPollAtOnceWhileAUsersBlocksRun) {
    qztest::PeerOptions o;
    o.run_args = {"--second-login", "replace"};
    auto p = Peer::start(o);
    SqlClient hostile(*p, "zhangsan");
    ASSERT_EQ(hostile.status(), 2);
    // A session of another user, logged in before.
    const auto& li = p->account("lisi");
    RawClient polling(*p, "127.0.0.2");
    ASSERT_TRUE(polling.handshake());
    const int32_t li_id = polling.login(li).user_id;
    // Logins of other users and polls of the session, each timed.
    double slowest = 0;
    auto timed = [&](auto&& f) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        slowest = std::max(
            slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    };
    auto logins_and_polls = [&] {
        for (int i = 0; i < 10; ++i) {
            timed([&] {
                RawClient c(*p, "127.0.0.3");
                ASSERT_TRUE(c.handshake());
                EXPECT_EQ(c.login(p->account(i % 2 ? "wangwu" : "sunqi")).status, 2);
            });
            timed([&] {
                polling.poll(li.division, li_id);
                EXPECT_EQ(polling.in().int32(), 0);
                polling.in().int32();
            });
        }
    };
    logins_and_polls();  // with nothing else to do, for comparison
    const double quiet = slowest;
    slowest = 0;
    std::vector<std::unique_ptr<SqlClient>> blocks;
    std::string block = "begin update sys_ini set value = value where key = 'none';";
    for (int i = 0; i < 60; ++i) block += heavy(3000000) + ";";
    block += "end;";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) {
        auto c = std::make_unique<SqlClient>(*p, nullptr);
        ASSERT_EQ(c->raw().attach(hostile.raw().halves()), 2);
        c->flat(plain(0x10002, block));
        blocks.push_back(std::move(c));
    }
    logins_and_polls();  // meanwhile
    // The blocks were running all the while: none has answered yet (on SQLite, where they
    // wait for each other's write lock, one may have been undone for keeping it).
    for (auto& b : blocks) {
        if (!qztest::on_postgresql()) break;
        pollfd w{b->raw().fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&w, 1, 0), 0);
    }
    EXPECT_LT(slowest, 1.0);
    std::cout << "slowest login or poll of other users: " << slowest << " s while the blocks run, "
              << quiet << " s before (" << slowest / quiet << " times)\n";
    // Each block ends with the request's limit (or, waiting for its share of the database's
    // connections, with that; or undone for keeping the write lock from the others), not
    // after all its statements.
    for (auto& b : blocks) {
        std::string f = b->frame();
        wsclient::BodyReader r(f.data(), f.size());
        EXPECT_EQ(r.int32(), 0x1FFFF);
        std::string text = r.string();
        EXPECT_TRUE(text.find("stopped after 10 s") != std::string::npos ||
                    text.find("busy") != std::string::npos ||
                    text.find("write lock") != std::string::npos)
            << text;
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 16.0);
    std::cout << "eight blocks of 60 statements ended after " << took << " s\n";
}

// Another user's remote SQL while one user's long blocks run: a block of reads takes no write
// lock, and a block that writes and then computes is undone once the others have waited on it
// for its share of the lock, its own write with it.
TEST(RemoteSqlShare, AnotherUsersWritesGoOnWhileAUsersLongBlockRuns) {
    qztest::PeerOptions o;
    o.run_args = {"--second-login", "replace"};
    auto p = Peer::start(o);
    SqlClient hostile(*p, "zhangsan"), other(*p, "lisi");
    ASSERT_EQ(hostile.status(), 2);
    ASSERT_EQ(other.status(), 2);
    ASSERT_EQ(execute(hostile, "insert into sys_ini values ('110000', '1001', 'h#1', 'before')"),
              "");
    int n = 0;
    auto timed_write = [&] {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(execute(other, "insert into sys_ini values ('110000', '1002', 'w#" +
                                     std::to_string(++n) + "', 'v')"),
                  "");
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    double idle = 0;
    for (int i = 0; i < 5; ++i) idle = std::max(idle, timed_write());

    std::string reads,
        write_then_reads = "begin update sys_ini set value = 'hostile' where key = 'h#1';";
    for (int i = 0; i < 40; ++i) {
        reads += heavy(3000000) + ";";
        write_then_reads += heavy(3000000) + ";";
    }
    struct Case {
        const char* what;
        std::string block;
    } cases[] = {{"a block of reads", "begin " + reads + "end;"},
                 {"a write, then reads", write_then_reads + "end;"}};
    for (const auto& k : cases) {
        auto block = std::make_unique<SqlClient>(*p, nullptr);
        ASSERT_EQ(block->raw().attach(hostile.raw().halves()), 2);
        block->flat(plain(0x10002, k.block));
        const auto start = std::chrono::steady_clock::now();
        double slowest = 0;
        for (int i = 0; i < 10; ++i) slowest = std::max(slowest, timed_write());
        const double during =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The block was still running, or had been stopped because of the writes.
        std::string f = block->frame();
        wsclient::BodyReader r(f.data(), f.size());
        EXPECT_EQ(r.int32(), 0x1FFFF) << k.what;
        const std::string text = r.string();
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(took > during || text.find("write lock") != std::string::npos)
            << k.what << ": " << text;
        EXPECT_LT(slowest, 2.0) << k.what;
        std::cout << k.what << ": slowest write of another user " << slowest << " s ("
                  << slowest / idle << " times its idle " << idle << " s); the block ended after "
                  << took << " s: " << text << "\n";
    }
    // The undone block's own write went with it.
    EXPECT_EQ(query(hostile, "select value from sys_ini where key = 'h#1'").cells,
              std::vector<std::string>{"before"});
}

namespace {

// The resident memory of a process, in bytes.
size_t resident_bytes(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

constexpr size_t session_budget = 4u << 20;

std::unique_ptr<Peer> budget_peer() {
    qztest::PeerOptions o;
    o.run_args = {"--second-login", "replace", "--max-session-bytes",
                  std::to_string(session_budget)};
    // The sanitizer's quarantine keeps freed memory resident (up to 256 MB): without it the
    // server's resident memory is what it holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.environment = {std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                     "quarantine_size_mb=0"};
    return Peer::start(o);
}

// A prepared query of one bound text, its value sent in frames of 256 KiB, of which only
// sent bytes go (all when sent is the whole length).
void send_long_text(SqlClient& c, size_t length, size_t sent) {
    Reply head;
    head.string("000000").string("000:0000").string("select length(:1)").int32(1).int16(1);
    head.byte(2).int32(static_cast<int32_t>(length));
    c.streamed(0x1000F, head);
    const std::string piece(256u << 10, 'x');
    // A connection the server closes on the way takes no more.
    for (size_t at = 0; at < sent; at += piece.size())
        if (!Reply()
                 .raw(piece.substr(0, std::min(piece.size(), sent - at)))
                 .send(c.raw().fd(), piece.size()))
            return;
}

bool closed_within(SqlClient& c, int ms) {
    pollfd w{c.raw().fd(), POLLIN | POLLRDHUP, 0};
    if (::poll(&w, 1, ms) <= 0) return false;
    // Closed with request bytes unread, the server resets the connection.
    char b;
    return ::recv(c.raw().fd(), &b, 1, MSG_DONTWAIT) <= 0 && errno != EAGAIN;
}

}  // namespace

// The strings of a request that span frames are held against the session's budget: one
// longer than the budget closes its connection, and unfinished ones on many connections
// hold no more than the budget between them.
TEST(RemoteSqlMemory, RequestTextsThatSpanFramesArePaidFromTheSessionsBudget) {
    auto p = budget_peer();
    SqlClient session(*p, "zhangsan");
    ASSERT_EQ(session.status(), 2);
    auto attached = [&] {
        auto c = std::make_unique<SqlClient>(*p, nullptr);
        EXPECT_EQ(c->raw().attach(session.raw().halves()), 2);
        return c;
    };
    auto small = attached();
    send_long_text(*small, 1u << 20, 1u << 20);
    Prepared got;
    auto& in = small->stream();
    ASSERT_EQ(in.int32(), 0x1000F);
    in.int16(), in.byte(), in.string(1024);
    ASSERT_EQ(in.byte(), 1);
    EXPECT_EQ(in.string(64), std::to_string(1u << 20));

    auto large = attached();
    send_long_text(*large, session_budget * 3 / 2, session_budget * 3 / 2);
    EXPECT_TRUE(closed_within(*large, 5000)) << "a text half as long again as the budget";

    // Eight requests of 1 MiB each so far, none finished.
    std::vector<std::unique_ptr<SqlClient>> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.push_back(attached());
        send_long_text(*waiting.back(), 2u << 20, 1u << 20);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    size_t open = 0;
    for (auto& c : waiting) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (!closed_within(*c, static_cast<int>(std::max<int64_t>(left.count(), 0)))) ++open;
    }
    EXPECT_LE(open * (1u << 20), session_budget);
    std::cout << open << " of 8 unfinished requests of 1 MiB kept on a budget of "
              << (session_budget >> 20) << " MiB\n";
    waiting.clear();

    // Output values are paid for before their statement commits: ones the budget cannot hold
    // fail it, and nothing is written.
    auto outputs = attached();
    auto refused = prepared(*outputs, 0x1000E,
                            "insert into sys_ini values ('110000', '1001', 'big', :1)"
                            " returning value into :2",
                            {{text_(std::string(1536u << 10, 'o')), output_(0)}});
    EXPECT_EQ(refused.error, "the session holds too much unread; read the results it has");
    EXPECT_EQ(query(session, "select count(*) from sys_ini where key = 'big'").cells,
              std::vector<std::string>{"0"});
    EXPECT_EQ(query(session, "select 1").cells, std::vector<std::string>{"1"});
}

// Results go out as the client reads them: connections that send a query and read nothing
// hold a frame's worth each at the server, not the result; a client that reads gets it whole.
TEST(RemoteSqlMemory, ConnectionsThatDoNotReadTheirResultsHoldLittle) {
    auto p = budget_peer();
    SqlClient session(*p, "zhangsan");
    ASSERT_EQ(session.status(), 2);
    constexpr int rows = 24000;  // of 1000 bytes
    const std::string wide = "with recursive n(i, s) as (select 1, '" + std::string(100, 'x') +
                             "' union all select i + 1, s from n where i < " +
                             std::to_string(rows) +
                             ") select s || s || s || s || s || s || s || s || s || s from n";
    std::vector<std::unique_ptr<SqlClient>> silent;
    for (int i = 0; i < 8; ++i) {
        auto c = std::make_unique<SqlClient>(*p, nullptr);
        ASSERT_EQ(c->raw().attach(session.raw().halves()), 2);
        EXPECT_EQ(query(*c, "select 1").cells, std::vector<std::string>{"1"});
        silent.push_back(std::move(c));
    }
    const size_t before = resident_bytes(p->pid());
    ASSERT_GT(before, 0u);
    for (size_t i = 0; i < silent.size(); ++i) {
        if (i % 2) {
            silent[i]->flat(plain(0x10001, wide));
        } else {
            Reply r;
            r.string("000000").string("000:0000");
            body(r, wide, {{}});
            silent[i]->streamed(0x1000F, r);
        }
    }
    // The most the server holds while the statements run and the replies wait.
    size_t most = before;
    for (int i = 0; i < 60; ++i) {
        most = std::max(most, resident_bytes(p->pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const size_t results = silent.size() * rows * 1000;
    const size_t grew = most > before ? most - before : 0;
    EXPECT_LT(grew, results / 6);
    std::cout << "server grew by " << (grew >> 20) << " MiB while 8 clients did not read "
              << (results >> 20) << " MiB of results (" << static_cast<double>(grew) / results
              << " of them)\n";
    // The others gone, the first plain query's client reads its result, all of it.
    auto reader = std::move(silent[1]);
    silent.clear();
    Result r = read_result(*reader);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.cells.size(), static_cast<size_t>(rows));
    EXPECT_GT(r.frames, 10u);
    EXPECT_EQ(r.cells.back(), std::string(1000, 'x'));
}

// A result that fails after part of it went out: a plain query's reply ends with the failure
// in place of the rest, and a prepared query's stream, which has no place for one, ends with
// its connection.
TEST(RemoteSqlMemory, AResultThatFailsOnTheWayEndsAsAFailure) {
    auto p = budget_peer();
    SqlClient c(*p, "zhangsan");
    ASSERT_EQ(c.status(), 2);
    // Row 4000 of 5000 holds a value of 8 MiB, more than a frame or the session's budget.
    const std::string sql =
        "with recursive s(k, v) as (select 1, 'x' union all select k + 1, v || v from s"
        " where k < 24), n(i) as (select 1 union all select i + 1 from n where i < 5000)"
        " select case when i = 4000 then (select v from s where k = 24) else '" +
        std::string(1000, 'r') + "' end from n";
    Result plain_reply = query(c, sql);
    EXPECT_EQ(plain_reply.error, "a value is too large to send");
    EXPECT_GT(plain_reply.frames, 3u);
    EXPECT_GT(plain_reply.cells.size(), 0u);

    SqlClient streamed(*p, nullptr);
    ASSERT_EQ(streamed.raw().attach(c.raw().halves()), 2);
    Reply r;
    r.string("000000").string("000:0000");
    body(r, sql, {{}});
    streamed.streamed(0x1000F, r);
    size_t frames = 0;
    while (!streamed.frame(4096).empty()) ++frames;
    EXPECT_GT(frames, 100u);
    EXPECT_TRUE(streamed.raw().closed_by_server());
    // The session goes on.
    EXPECT_EQ(query(c, "select 1").cells, std::vector<std::string>{"1"});
}

// What the database server adds to the statement check: each user's rows of the per-user
// tables are closed to the other users, whatever the statement names.
TEST(RemoteSqlRows, AnotherUsersFriendsCanNeitherBeReadNorChanged) {
    if (!qztest::on_postgresql()) GTEST_SKIP() << "SQLite checks statements, not rows";
    auto p = Peer::start();
    SqlClient zhang(*p, "zhangsan"), li(*p, "lisi"), admin(*p, "admin");
    ASSERT_EQ(zhang.status(), 2);
    ASSERT_EQ(li.status(), 2);
    ASSERT_EQ(admin.status(), 2);
    // The first value is the owner of the row. In this test zhangsan is user 1001 and lisi is
    // 1002, so the number alone decides whose row is written.
    const std::string row =
        "insert into t_friend (user_id, div_id, friend_server_id,"
        " friend_div_id, friend_user_id, friend_user_name) values ";
    EXPECT_EQ(execute(zhang, row + "(1001, '110000', 1, '110000', 1003, 'wangwu')"), "");
    EXPECT_EQ(execute(li, row + "(1002, '110000', 1, '110000', 1003, 'wangwu')"), "");
    // Rows in another user's name are refused, as are rows moved to another user.
    EXPECT_NE(execute(zhang, row + "(1002, '110000', 1, '110000', 1005, 'admin')"), "");
    // The row may be changed by its owner, but the result would belong to someone else. This gives
    // an error, unlike the update of lisi's rows below, which matches nothing.
    EXPECT_NE(execute(zhang, "update t_friend set user_id = 1002 where user_id = 1001"), "");

    // Whatever zhangsan names, only the own row is there.
    EXPECT_EQ(query(zhang, "select user_id from t_friend").cells, std::vector<std::string>{"1001"});
    EXPECT_EQ(query(zhang, "select count(*) from t_friend where user_id = 1002").cells,
              std::vector<std::string>{"0"});
    // An empty text means that the statement ran, not that it changed a row: lisi's row is out of
    // sight, so there is nothing to update. Her remark is read back empty further down.
    EXPECT_EQ(execute(zhang, "update t_friend set friend_remark = 'x' where user_id = 1002"), "");
    EXPECT_EQ(execute(zhang, "delete from t_friend where user_id = 1002"), "");
    EXPECT_EQ(execute(zhang, "delete from t_friend"), "");
    EXPECT_EQ(query(zhang, "select count(*) from t_friend").cells, std::vector<std::string>{"0"});

    // lisi's row is untouched; an administrator sees every user's rows.
    EXPECT_EQ(query(li, "select user_id, friend_remark from t_friend").cells,
              (std::vector<std::string>{"1002", ""}));
    // One row is left because zhangsan's delete without a condition removed the own row and no
    // other.
    EXPECT_EQ(query(admin, "select user_id from t_friend").cells, std::vector<std::string>{"1002"});

    // The database refuses what the statement check lets through, too: the client roles
    // hold no grant for schema changes, the private tables or an ordinary user's write of a
    // shared table; and a runaway statement is stopped.
    auto direct = qztest::open_store(*p);
    // This policy objects to nothing, so a refusal in the calls below comes from the database and
    // not from the statement check.
    qzserver::SqlPolicy everything = [](const qzserver::SqlAction&) {
        return std::optional<std::string>();
    };
    qzserver::SqlCaller user;
    user.user_id = 1001;
    user.division = "110000";
    for (const char* s : {"select 1 from qz_account", "create table x (a)", "drop table t_friend",
                          "update sys_config set v = '1' where k = 'appversion'"}) {
        EXPECT_THROW(direct->run_client(s, {}, everything, nullptr, {}, user), qzserver::DbError)
            << s;
    }
    // The caller is the same apart from the admin flag, and so is the table written. The refusal
    // above and the one changed row here therefore depend on that flag.
    qzserver::SqlCaller administrator = user;
    administrator.admin = true;
    EXPECT_EQ(direct->run_client("update sys_config set v = '75' where k = 'appversion'", {},
                                 everything, nullptr, {}, administrator),
              1);
    // The recursion below has no end condition, so the time limit is what must stop it. 200 ms is
    // reported in whole seconds, hence the 0 in the expected text.
    qzserver::ClientLimits quick;
    quick.time = std::chrono::milliseconds(200);
    try {
        direct->run_client(
            "with recursive n(i) as (select 1 union all select i + 1 from n) select count(*) from "
            "n",
            {}, everything, nullptr, quick, user);
        ADD_FAILURE() << "a runaway statement ran to its end";
    } catch (const qzserver::DbError& e) {
        EXPECT_EQ(std::string(e.what()), "statement stopped after 0 s");
    }
}

// The database stops and starts again under a running server: requests fail with the
// database's error meanwhile, nothing written before is lost, and the server serves again
// without a restart of its own.
TEST(RemoteSqlRows, ADatabaseStoppedAndStartedAgainIsServedAgain) {
    if (!qztest::on_postgresql()) GTEST_SKIP() << "the embedded store cannot go away";
    // A cluster of its own lets the test stop the database without touching other tests. It is
    // declared before the server and so is destroyed after it.
    qztest::TestCluster cluster;
    qztest::PeerOptions o;
    o.cluster = cluster.connection();
    auto p = Peer::start(o);
    SqlClient admin(*p, "admin");
    ASSERT_EQ(admin.status(), 2);
    EXPECT_EQ(execute(admin, "update sys_config set v = '81' where k = 'appversion'"), "");

    cluster.stop();
    // The second round shows that the client's connection survives the first errors. Both updates
    // to 82 must fail, and the 81 read after the restart proves that they left nothing behind.
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(query(admin, "select v from sys_config where k = 'appversion'").error, "");
        EXPECT_NE(execute(admin, "update sys_config set v = '82' where k = 'appversion'"), "");
    }
    cluster.start();

    // The same connection, and new logins, are served again.
    EXPECT_EQ(query(admin, "select v from sys_config where k = 'appversion'").cells,
              std::vector<std::string>{"81"});
    SqlClient later(*p, "zhangsan");
    EXPECT_EQ(later.status(), 2);
}

// A connection the database dropped goes back to the pool, whichever statement finds it
// broken, so that a pool of one serves again once the database is back.
TEST(PgStore, AConnectionFoundBrokenIsGivenBack) {
    if (!qztest::on_postgresql()) GTEST_SKIP() << "a database server's pool";
    qztest::TestCluster cluster;
    qztest::PeerOptions o;
    o.cluster = cluster.connection();
    auto p = Peer::start(o);
    p->stop();
    // The pool holds a single connection, which the two scopes below have to share. If a broken
    // one were not given back, the next statement would have none to use.
    qzserver::PgStore store(p->database(), 1);
    auto main = store.scope("s000_0000"), org = store.scope("s005_2024");
    // This leaves the connection on the schema of org, so the next query through main must switch
    // it before running its own statement.
    EXPECT_EQ(org->query("select count(*) from t_pubuser").size(), 1u);
    cluster.stop();
    cluster.start();
    // The one connection is on the other schema: switching it back is what finds it broken.
    EXPECT_THROW(main->query("select 1"), qzserver::DbError);
    // Runs on another thread so that the test can put a bound of ten seconds on the wait for a
    // free connection.
    auto again = std::async(std::launch::async, [&] { return main->query("select 1").size(); });
    ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(again.get(), 1u);
}
