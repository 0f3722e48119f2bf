#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "server/net/wire.h"
#include "server/store/database.h"
#include "server/store/schema.h"
#include "server/store/scopes.h"
#include "server/work/login_guard.h"

namespace {

// Many tries at once get no more guesses than tries one after another: while the free
// failures are taken by tries still being checked, another try waits; and however many
// users and addresses fail, the guard remembers no more than it may.
TEST(LoginGuard, TriesAtOnceAreCountedAndWhatIsRememberedIsBounded) {
    int64_t now_s = 1000;
    qzserver::LoginLimits limits;
    limits.clock = [&] {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(now_s));
    };
    limits.max_entries = 100;
    qzserver::LoginGuard guard(limits);
    std::vector<qzserver::LoginGuard::Attempt> open;
    for (int i = 0; i < 3; ++i) {
        auto a = guard.admit("110000", "lisi", "10.0.0.1");
        ASSERT_TRUE(a.attempt);
        open.push_back(std::move(*a.attempt));
    }
    auto fourth = guard.admit("110000", "lisi", "10.0.0.2");
    ASSERT_TRUE(fourth.wait);
    EXPECT_EQ(fourth.wait->seconds, 1);
    // A try dropped unanswered (the store failed) counts as nothing.
    open.pop_back();
    EXPECT_TRUE(guard.admit("110000", "lisi", "10.0.0.3").attempt);
    for (auto& a : open) EXPECT_FALSE(a.failed());
    open.clear();
    EXPECT_TRUE(guard.admit("110000", "lisi", "10.0.0.3").attempt);

    for (int i = 0; i < 1000; ++i) {
        auto a = guard.admit("110000", "u" + std::to_string(i), "10.1." + std::to_string(i));
        ASSERT_TRUE(a.attempt) << i;
        a.attempt->failed();
        ++now_s;
    }
    EXPECT_LE(guard.remembered(), 102u);
}

TEST(Scopes, OnlyDigitScopesOfTheRightLengthParse) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"000:0000", true}, {"005:2024", true},  {"005:24", false},
                 {"05:2024", false}, {"../:2024", false}, {"005:20a4", false},
                 {"0052024", false}, {"005:2024:", false}};
    for (const auto& c : cases)
        EXPECT_EQ(qzserver::parse_scope(c.text).has_value(), c.ok) << c.text;
}

// A data folder from before stored file ids stayed unique keeps its rows and gives the id of
// its deleted newest file no more.
TEST(Schema, OlderFileTablesStopReusingIds) {
    char tmpl[] = "/tmp/qzschema.XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::filesystem::path dir = tmpl;
    {
        auto db = qzserver::Database::open(dir / "work.db", true);
        db->script(
            "create table SYS_UPFILE (id integer primary key, filename text, filesize integer,"
            " type integer, md5sum text, path text, owner_div text, owner_user_id integer,"
            " created integer);"
            "insert into SYS_UPFILE (filename, md5sum) values ('a', 'x'), ('b', 'y'), ('c', 'z');"
            // As a running server has it: a trigger on the table, which goes with it.
            "create table t_recv_files (file_id integer, del_flag integer default 0);"
            "create trigger gone after delete on SYS_UPFILE begin "
            "update t_recv_files set del_flag = 1 where file_id = old.id; end;");
        qzserver::keep_file_ids_unique(*db);
        qzserver::keep_file_ids_unique(*db);  // once is enough
        auto kept = db->query("select count(*) from SYS_UPFILE where md5sum in ('x', 'y', 'z')");
        EXPECT_EQ(qzserver::int_of(kept.at(0).at(0)), 3);
        db->execute("delete from SYS_UPFILE where id = 3");
        EXPECT_EQ(db->insert("insert into SYS_UPFILE (filename) values ('d')"), 4);
    }
    std::filesystem::remove_all(dir);
}

// A store made before the friends' side was indexed gets the index, and the look-up of the
// friends a login is told to uses it instead of reading the whole table.
TEST(Schema, OlderStoresGetTheFriendIndexTheLoginLookUpUses) {
    auto db = qzserver::Database::open(":memory:", true);
    db->script(
        "create table t_friend (user_id integer not null, div_id text not null,"
        " friend_group_id integer, friend_server_id integer not null, friend_div_id text not"
        " null, friend_user_id integer not null, friend_user_name text, friend_remark text)");
    qzserver::add_later_indexes(*db);
    qzserver::add_later_indexes(*db);  // once is enough
    std::string plan;
    for (const auto& row : db->query("explain query plan select distinct div_id, user_id from"
                                     " t_friend where friend_server_id = ?1 and friend_div_id ="
                                     " ?2 and friend_user_id = ?3",
                                     {int64_t{1}, "110000", int64_t{1001}}))
        plan += qzserver::text_of(row.back()) + "\n";
    EXPECT_NE(plan.find("USING INDEX t_friend_friend"), std::string::npos) << plan;
}

}  // namespace
