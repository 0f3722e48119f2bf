// The dialect pass and the authorizer that every client statement goes through, against a
// database with the work server's schema.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text.h"
#include "server/store/database.h"
#include "server/store/schema.h"
#include "server/store/sql_authorizer.h"
#include "server/store/sql_compat.h"

namespace {

using qzserver::compat_sql;
using qzserver::Database;
using qzserver::DbError;
using qzserver::SqlTextError;
using qzserver::Value;

// Each case pairs client text with the text that must come out. A match inside a string, a comment
// or a quoted identifier stays as it is, and dual_table survives because only the whole word dual
// is taken out. The sequence keeps the spelling it was given: "seq_x . NEXTVAL" turns into
// qz_nextval('seq_x'), with the blanks around the dot gone. Removing "FROM DUAL" leaves the blanks
// on both sides of it, hence the two spaces before where.
TEST(SqlCompat, RewritesOnlyWhatItNames) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"select SEQ_FRIEND_GROUP_ID.nextval from dual",
         "select qz_nextval('SEQ_FRIEND_GROUP_ID')"},
        {"select seq_x . NEXTVAL FROM DUAL where 1 = 1", "select qz_nextval('seq_x')  where 1 = 1"},
        {"select 'a.nextval from dual' x from t", "select 'a.nextval from dual' x from t"},
        {"select \"S\".nextval from dual_table", "select \"S\".nextval from dual_table"},
        {"select 1 -- from dual; drop table t", "select 1 -- from dual; drop table t"},
        {"select :1, :2 from t where a = ':3';", "select :1, :2 from t where a = ':3'"},
        {"insert into t(a) values (:1) returning id into :2",
         "insert into t(a) values (:1) returning id "},
    };
    // The size check is an ASSERT because the lines after it index statements[0], which must not
    // happen on an empty result.
    for (const auto& c : cases) {
        auto r = compat_sql(c.in);
        ASSERT_EQ(r.statements.size(), 1u) << c.in;
        EXPECT_FALSE(r.block);
        // Trailing space is the parser's business, not ours.
        std::string got = r.statements[0].sql;
        while (!got.empty() && got.back() == ' ') got.pop_back();
        // The expected text is trimmed as well, since the returning case is written with the blank
        // that stood before its into.
        std::string want = c.out;
        while (!want.empty() && want.back() == ' ') want.pop_back();
        EXPECT_EQ(got, want) << c.in;
    }
}

// A begin ... end block is the one form that may hold several statements. Elsewhere a returning
// clause loses its into list, and the bind numbers from that list are kept in outputs.
TEST(SqlCompat, BlocksSplitIntoStatementsAndReturningIntoNamesOutputs) {
    auto r = compat_sql(
        "begin update sys_config set v = '75' where k = 'appversion';"
        "update sys_config set v = 'a;b' where k = 'appfid';end;");
    // The first statement keeps the blank that followed begin, while the second starts right after
    // a semicolon and has none. The semicolon inside 'a;b' must not split, so the count stays at
    // two.
    EXPECT_TRUE(r.block);
    ASSERT_EQ(r.statements.size(), 2u);
    EXPECT_EQ(r.statements[0].sql, " update sys_config set v = '75' where k = 'appversion'");
    EXPECT_EQ(r.statements[1].sql, "update sys_config set v = 'a;b' where k = 'appfid'");

    // Keywords match in either case, line breaks count as blanks, and the last END needs no
    // semicolon.
    auto b = compat_sql("BEGIN\n  delete from t;\n  insert into t values (1);\nEND");
    EXPECT_TRUE(b.block);
    EXPECT_EQ(b.statements.size(), 2u);

    // Outputs follow the order of the into list, not the size of the numbers: column a goes to
    // bind 3 and b to bind 2, so sorting them would swap the two values.
    auto o = compat_sql("update t set a = 1 where b = :1 returning a, b into :3 , :2");
    EXPECT_EQ(o.statements[0].outputs, (std::vector<int>{3, 2}));
    // SQLite's own transaction statements are not blocks; the authorizer refuses them.
    EXPECT_FALSE(compat_sql("begin transaction").block);
    EXPECT_FALSE(compat_sql("begin immediate;").block);
}

// Outside a block a request is exactly one statement, so both none and two are errors. The rest
// are literals or comments left open, a block with no end, no content or text after it, and an
// into list that holds something other than binds or ends in a comma.
TEST(SqlCompat, RefusesTextItCannotReadAsOneRequest) {
    for (const char* bad :
         {"", "  ;  ", "select 1; select 2", "select 'open", "select \"open", "select 1 /* open",
          "begin select 1;", "begin end;", "begin select 1; end; select 2",
          "update t set a = 1 returning a into b", "update t set a = 1 returning a into :1,",
          "select 1;; select 2"}) {
        // The brackets make the empty and the blank inputs visible in a failure message.
        EXPECT_THROW(compat_sql(bad), SqlTextError) << "[" << bad << "]";
    }
}

// A --@ comment ahead of a statement gives its path, split at slashes with the blanks around each
// name dropped. A statement without one is named by its position counted from 1, which is why the
// second gets "2".
TEST(SqlCompat, RecordSetStatementsCarryTheirPaths) {
    auto parts = qzserver::split_recordset(
        "--@ top / mid/leaf\nselect 1;\n"
        "select 2; --@ ignored: after the statement starts\n"
        "/* c */ --@one\nselect 3");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].path, (std::vector<std::string>{"top", "mid", "leaf"}));
    EXPECT_EQ(parts[1].path, (std::vector<std::string>{"2"}));
    // The comment after statement 2 stands before statement 3, with the one below it.
    EXPECT_EQ(parts[2].path, (std::vector<std::string>{"one"}));
    // Two slashes in a row leave an empty name, which is refused rather than skipped.
    EXPECT_THROW(qzserver::split_recordset("--@ a//b\nselect 1"), SqlTextError);
    // A name twice would put a node below itself.
    EXPECT_THROW(qzserver::split_recordset("--@ a/a\nselect 1"), SqlTextError);
    // The repeat is found anywhere in the path, not just between neighbours.
    EXPECT_THROW(qzserver::split_recordset("--@ x/y/x\nselect 1"), SqlTextError);
    EXPECT_THROW(qzserver::split_recordset(" ; "), SqlTextError);
}

// Gives each test its own database file with the schema and a few rows, and a run() that takes
// client text through the dialect pass and then the policy, so a test sees both kinds of refusal
// in one way.
class SqlRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep tests running side by side apart. Clearing the
        // directory first removes what an earlier run with the same id may have left.
        dir_ = std::filesystem::temp_directory_path() /
               ("qz-sql-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        db_ = Database::open(dir_ / "work.db", true);
        db_->script(qzserver::work_schema);
        // These rows go in through execute, with no client policy, so they can fill sys_config,
        // which an ordinary caller may not change.
        db_->execute("insert into sys_config values ('appversion', '75'), ('child', '2')");
        db_->execute(
            "insert into t_friend (user_id, div_id, friend_server_id, friend_div_id, "
            "friend_user_id, friend_user_name) values (1001, '110000', 1, '110000', 1002, 'b')");
    }
    void TearDown() override {
        // The database is closed before its directory goes, so no open handle is left on the files
        // being deleted.
        db_.reset();
        std::filesystem::remove_all(dir_);
    }

    // A second run into the same sink replaces cols but appends to rows, so a test can gather the
    // results of several statements in one place.
    struct Rows : qzserver::RowSink {
        std::vector<qzserver::ResultColumn> cols;
        std::vector<std::vector<std::string>> rows;
        void columns(const std::vector<qzserver::ResultColumn>& c) override { cols = c; }
        void row(const std::vector<std::string_view>& r) override {
            // The views are copied into strings, as the rows are looked at long after this call
            // has returned.
            rows.emplace_back(r.begin(), r.end());
        }
    };

    // The refusal or error text, or "" when the statement ran.
    std::string run(const std::string& sql, bool admin = false, std::vector<Value> binds = {},
                    Rows* out = nullptr, qzserver::ClientLimits limits = {}) {
        qzserver::SqlCaller caller;
        caller.admin = admin;
        auto policy = qzserver::sql_policy(caller);
        Rows rows;
        try {
            // The loop's reference to the statements member keeps the whole temporary result
            // alive. Every statement of a block gets the same binds and sink, and the first that
            // throws ends the loop, so the later ones are not run.
            for (const auto& s : compat_sql(sql).statements)
                db_->run_client(s.sql, binds, policy, out ? out : &rows, limits);
        } catch (const DbError& e) {
            return e.what();
        } catch (const SqlTextError& e) {
            return e.what();
        }
        return {};
    }

    std::filesystem::path dir_;
    std::unique_ptr<Database> db_;
};

// All cases share one database, and each runs as a user and then as an admin, so a case for anyone
// has to succeed twice in a row. The insert into sys_ini, for example, is carried out both times.
TEST_F(SqlRun, AuthorizerTable) {
    enum Who { anyone, admin_only, nobody };
    struct Case {
        const char* sql;
        Who who;
    } cases[] = {
        {"select k, v from sys_config where k <> 'child'", anyone},
        {"select count(*) from t_friend", anyone},
        {"select * from SYS_UPFILE", anyone},
        {"insert into sys_ini (div, user_id, key, value) values ('110000', '1', 'a#b', 'c')",
         anyone},
        {"update T_FRIEND set friend_remark = 'r' where user_id = 1001", anyone},
        {"delete from t_friend_group where id = 7", anyone},
        {"select SEQ_FRIEND_GROUP_ID.nextval from dual", anyone},
        {"with recursive n(i) as (select 1 union all select i + 1 from n where i < 5) select * "
         "from n",
         anyone},
        {"update sys_config set v = '76' where k = 'appversion'", admin_only},
        {"insert into vw_funcs values (1, 1, 1, 'a.so')", admin_only},
        {"delete from m_app", admin_only},
        {"update sys_division set name = 'x'", admin_only},
        {"insert into SYS_UPFILE (id) values (99)", admin_only},
        {"insert into vrnt_user (itemid) values (99)", admin_only},
        {"begin update sys_config set v = '1' where k = 'a'; update t_friend set friend_remark = "
         "'';"
         " end;",
         admin_only},
        {"select * from qz_account", nobody},
        {"select count(*) from qz_account", nobody},
        {"select 1 from t_friend where exists (select 1 from qz_account)", nobody},
        {"insert into sys_config select user_code, pwd_hash from qz_account", nobody},
        {"update qz_sequence set next = 0", nobody},
        {"delete from qz_notice", nobody},
        {"select * from sqlite_master", nobody},
        {"select * from pragma_table_info('qz_account')", nobody},
        {"pragma table_info(qz_account)", nobody},
        {"pragma writable_schema = 1", nobody},
        {"attach database 'other.db' as o", nobody},
        {"detach database main", nobody},
        {"create table x (a)", nobody},
        {"create temp table x (a)", nobody},
        {"create view v as select * from qz_account", nobody},
        {"create trigger t after insert on t_friend begin delete from sys_config; end", nobody},
        {"drop table t_friend", nobody},
        {"alter table t_friend add column x", nobody},
        {"create index i on t_friend (friend_remark)", nobody},
        {"reindex", nobody},
        {"analyze", nobody},
        {"vacuum", nobody},
        {"vacuum into 'copy.db'", nobody},
        {"begin transaction", nobody},
        {"commit", nobody},
        {"savepoint a", nobody},
        {"select load_extension('x')", nobody},
    };
    for (const auto& c : cases) {
        std::string as_user = run(c.sql, false);
        std::string as_admin = run(c.sql, true);
        // An empty text means the statement ran, so each line checks both directions: a wrong
        // refusal fails as surely as a wrong permission. For an admin_only case the user must get
        // a message and the admin none.
        EXPECT_EQ(as_user.empty(), c.who == anyone) << c.sql << ": " << as_user;
        EXPECT_EQ(as_admin.empty(), c.who != nobody) << c.sql << ": " << as_admin;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "copy.db"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "other.db"));
    // The refusals say what was refused.
    EXPECT_EQ(run("select pwd_hash from qz_account"), platform::gbk("无权访问表 ") + "qz_account");
    // The expected text goes through platform::gbk because the message carries its Chinese part in
    // that encoding; the table name is plain ASCII and is the same either way.
    EXPECT_EQ(run("update sys_config set v = '1'"),
              platform::gbk("只有管理员可以修改表 ") + "sys_config");
    EXPECT_NE(run("pragma journal_mode").find("PRAGMA"), std::string::npos);
}

// Values are matched by number, not by where they appear: with 1 the text, 2 the number -7 and 3
// the blob, "select :2, :1" yields -7 first. ?3 is accepted as another spelling of :3.
TEST_F(SqlRun, BindsGoByTheirNumberAndStayValues) {
    Rows r;
    // Pasted into the statement, this would close the literal and start a drop; as a bind it must
    // come back byte for byte.
    std::string hostile = "x'); drop table t_friend; --";
    EXPECT_EQ(run("select :2, :1, ?3, :2 || :1", false,
                  {std::string(hostile), int64_t{-7}, qzserver::Blob{std::string("\0b", 2)}}, &r),
              "");
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0],
              (std::vector<std::string>{"-7", hostile, std::string("\0b", 2), "-7" + hostile}));
    EXPECT_EQ(r.cols[0].name, ":2");

    // The same text now goes through a table and back, and the count on t_friend shows that the
    // table is still there.
    EXPECT_EQ(run("insert into sys_ini values (:1, :2, :3, :4)", false,
                  {std::string("110000"), std::string("1001"), std::string("a#k"), hostile}),
              "");
    Rows stored;
    run("select value from sys_ini where key = 'a#k'", false, {}, &stored);
    EXPECT_EQ(stored.rows, (std::vector<std::vector<std::string>>{{hostile}}));
    EXPECT_EQ(run("select count(*) from t_friend"), "");

    // A bind with no value is an error and does not quietly become null. Binds by name, and those
    // written with @, are refused even when a value is supplied.
    EXPECT_EQ(run("select :3", false, {int64_t{1}}), "no value for bind :3");
    EXPECT_NE(run("select :name", false, {int64_t{1}}).find("not supported"), std::string::npos);
    EXPECT_NE(run("select @1", false, {int64_t{1}}).find("not supported"), std::string::npos);
}

// Column names and types must reach the sink even when no row does, so a client can still lay out
// an empty result.
TEST_F(SqlRun, ResultsKeepColumnsAndTypesWithoutRows) {
    Rows r;
    EXPECT_EQ(
        run("select k, v, 1 + 1 as n, 1.5 as f from sys_config where k = 'none'", false, {}, &r),
        "");
    EXPECT_TRUE(r.rows.empty());
    ASSERT_EQ(r.cols.size(), 4u);
    EXPECT_EQ(r.cols[0].name, "k");
    // No row means no value to read a type from, yet the column k must still be reported as 3, the
    // code that text gets below.
    EXPECT_EQ(r.cols[0].type, 3);
    EXPECT_EQ(r.cols[2].name, "n");

    Rows t;
    EXPECT_EQ(run("select 2, 1.5, null, x'00ff', 'text'", false, {}, &t), "");
    std::vector<uint8_t> types;
    for (const auto& c : t.cols) types.push_back(c.type);
    // Null shares code 3 with text, and its value arrives as an empty string, so a client cannot
    // tell the two apart from these results.
    EXPECT_EQ(types, (std::vector<uint8_t>{1, 2, 3, 4, 3}));
    EXPECT_EQ(t.rows[0],
              (std::vector<std::string>{"2", "1.5", "", std::string("\0\xff", 2), "text"}));
}

TEST_F(SqlRun, SequencesCountUpAndUnknownOnesFail) {
    Rows r;
    // The three runs append to one sink, giving 1, 2, 3 from a counter that starts afresh with
    // this test's database.
    for (int i = 0; i < 3; ++i) run("select SEQ_FRIEND_GROUP_ID.nextval from dual", false, {}, &r);
    EXPECT_EQ(r.rows, (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"3"}}));
    // The lower case name draws on the same counter, so the new row gets 4. It also shows nextval
    // working inside a values list.
    EXPECT_EQ(run("insert into t_friend_group (id, user_id, div_id) values "
                  "(seq_friend_group_id.nextval, 1001, '110000')"),
              "");
    Rows g;
    run("select id from t_friend_group", false, {}, &g);
    EXPECT_EQ(g.rows, (std::vector<std::vector<std::string>>{{"4"}}));
    // An unknown name is an error that repeats the client's spelling; no counter is created for
    // it.
    EXPECT_EQ(run("select SEQ_OTHER.nextval from dual"), "sequence SEQ_OTHER does not exist");
}

// Covers the limits on time and on the size of a value, then checks that neither they nor the
// policy outlast the client's statement on the shared connection.
TEST_F(SqlRun, RunawayStatementsStop) {
    qzserver::ClientLimits quick;
    quick.time = std::chrono::milliseconds(200);
    // This recursion has no end and count(*) would yield its row only after it, so the statement
    // has to be broken off while it is still working on its first row.
    std::string why = run(
        "with recursive n(i) as (select 1 union all select i + 1 from n) select count(*) from n",
        false, {}, nullptr, quick);
    EXPECT_NE(why.find("stopped"), std::string::npos) << why;
    qzserver::ClientLimits small;
    // The limit is 1,048,576 bytes, far below the 100,000,000 asked for in the next statement.
    small.value_bytes = 1 << 20;
    EXPECT_NE(run("select zeroblob(100000000)", false, {}, nullptr, small), "");
    // The server's own statements are back to normal afterwards.
    EXPECT_EQ(qzserver::int_of(db_->query("select length(zeroblob(2000000))")[0][0]), 2000000);
    // Clients are refused this table, so the query also shows that the policy no longer applies.
    // The count is 0 because the fixture adds no accounts.
    EXPECT_EQ(qzserver::int_of(db_->query("select count(*) from qz_account")[0][0]), 0);
}

}  // namespace
