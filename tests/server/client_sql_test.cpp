// Remote SQL and the server-side settings end to end: the client core, through its service
// slots as a function module calls them, against a real work server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/prompts.h"
#include "platform/text.h"
#include "qzmodule.h"
#include "startup_login.h"
#include "suite_peer.h"
#include "temp_folder_env.h"
#include "wsclient/config_store.h"
#include "wsclient/connection.h"
#include "wsclient/crypto.h"
#include "wsclient/query.h"
#include "wsclient/services.h"
#include "wsclient/session.h"
#include "wsclient/settings.h"

namespace {

using platform::gbk;
using qztest::Peer;

// Fetches a service by slot number and casts it to the function type F. The cast is unchecked, so
// F must be the type that belongs to slot n; a wrong pair would compile and then be undefined when
// called.
template <class F>
F slot(int n) {
    return reinterpret_cast<F>(wsclient::get_service(n));
}

// Fixture for tests that log in as a named user and then work through the service slots with plain
// C arguments and integer handles. Message boxes go to a recording object instead of a screen, and
// boxes() returns the new ones, so a test can check what the person would have seen after each
// call.
class ClientSql : public qztest::SuitePeer<ClientSql, testsupport::TempFolderEnv> {
  protected:
    void SetUp() override {
        TempFolderEnv::SetUp();
        // Installed before the services, so that a box shown from here on is recorded.
        platform::install_prompts(&prompts);
        wsclient::install_services();
    }
    void TearDown() override {
        // Logging out comes first, while the prompts are still there to receive a box. They are
        // then withdrawn, because the recorder is a member of this fixture and the installed
        // pointer would outlive it.
        log_out();
        platform::install_prompts(nullptr);
        TempFolderEnv::TearDown();
    }

    void log_in(const std::string& user) { servertest::log_in_client(*peer, user, dir); }
    void log_out() { servertest::log_out_client(); }
    // Looks the store up on each call, so it follows a new login; it dereferences the pointer and
    // is meant for use after log_in.
    wsclient::ConfigStore& store() { return *wsclient::current_config(); }

    // Texts of the boxes shown since the last call.
    std::vector<std::string> boxes() {
        std::vector<std::string> out;
        auto all = prompts.boxes();
        for (size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].text);
        // The recorder keeps its whole history, so this mark is what makes the next call start
        // after the boxes returned now. Tests also call boxes() and drop the result to clear
        // earlier ones.
        seen_ = all.size();
        return out;
    }

    // Gives a result handle above 0, or -1 on failure. The argument order differs from the slot's:
    // the division comes right after the SQL here because it is varied more than the system and
    // year.
    int32_t query(const char* sql, const char* division = nullptr, const char* system = "000",
                  const char* year = "0000") {
        return slot<qz_query_fn>(QZ_SLOT_QUERY)(system, year, division, sql, nullptr, nullptr);
    }
    int32_t execute(const std::string& sql) {
        return slot<qz_execute_fn>(QZ_SLOT_EXECUTE)("000", "0000", nullptr, sql.c_str());
    }
    // Every cell of a result, row by row; releases it.
    std::vector<std::string> cells(int32_t result) {
        // If the call leaves these untouched, as it may for a bad handle, the loops below do not
        // run and the list comes back empty.
        int32_t rows = -1, columns = -1;
        slot<qz_dimensions_fn>(QZ_SLOT_DIMENSIONS)(result, &rows, &columns);
        std::vector<std::string> out;
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < columns; ++c) {
                const char* t = slot<qz_cell_text_fn>(QZ_SLOT_CELL_TEXT)(result, r, c);
                int32_t n = slot<qz_cell_length_fn>(QZ_SLOT_CELL_LENGTH)(result, r, c);
                out.emplace_back(t ? std::string(t, static_cast<size_t>(n)) : "<none>");
            }
        // The handle is spent after this; a test that still needs the result must read it before
        // calling cells().
        slot<qz_release_fn>(QZ_SLOT_RELEASE)(result);
        return out;
    }
    int32_t prepare(const char* sql) {
        return slot<qz_prepare_fn>(QZ_SLOT_PREPARE)("000", "0000", nullptr, sql);
    }
    // Positions count from 0, so position 0 fills the placeholder :1. The size is passed along and
    // the text need not end in a zero byte.
    void bind_text(int32_t st, int32_t pos, const std::string& t) {
        EXPECT_EQ(slot<qz_bind_text_fn>(QZ_SLOT_BIND_TEXT)(st, pos, t.data(),
                                                           static_cast<int32_t>(t.size())),
                  0);
    }

    platform::RecordingPrompts prompts;

  private:
    size_t seen_ = 0;
};

TEST_F(ClientSql, QueriesGiveHandlesDimensionsAndCells) {
    log_in("zhangsan");
    boxes();
    // No matching row is still a success: the handle is valid and the two columns are known, with
    // 0 rows.
    int32_t empty = query("select k, v from sys_config where k = 'nothing'");
    ASSERT_GT(empty, 0);
    int32_t rows = -1, columns = -1;
    slot<qz_dimensions_fn>(QZ_SLOT_DIMENSIONS)(empty, &rows, &columns);
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(columns, 2);
    slot<qz_release_fn>(QZ_SLOT_RELEASE)(empty);

    int32_t r =
        query("select k, v from sys_config where k in ('appversion', 'getmsgtime') order by k");
    ASSERT_GT(r, 0);
    auto cell = slot<qz_cell_text_fn>(QZ_SLOT_CELL_TEXT);
    ASSERT_NE(cell(r, 1, 1), nullptr);
    // Indexes are row, then column, both from 0. Sorted by k, row 1 is getmsgtime and its column 1
    // is the value 2.
    EXPECT_STREQ(cell(r, 1, 1), "2");
    // The result has rows 0 and 1, so row 2 is out of range: the call gives null and shows one
    // box.
    EXPECT_EQ(cell(r, 2, 0), nullptr);
    EXPECT_EQ(boxes(), std::vector<std::string>{gbk("非法的下标")});
    EXPECT_EQ(cells(r), (std::vector<std::string>{"appversion", "75", "getmsgtime", "2"}));

    // No division: "000000"; the organisation scope with the login division.
    const auto& a = peer->account("zhangsan");
    EXPECT_EQ(cells(query("select count(*) from t_pubuser where itemid = 1001", a.division.c_str(),
                          "005", "2024")),
              std::vector<std::string>{"1"});
    EXPECT_EQ(query("select 1", "999999"), -1);
    EXPECT_EQ(boxes().size(), 1u);

    // The server's text reaches the person.
    EXPECT_EQ(query("select * from nowhere"), -1);
    auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("no such table: nowhere"), std::string::npos) << shown[0];
}

TEST_F(ClientSql, PreparedStatementsKeepBoundTextAsText) {
    log_in("lisi");
    const auto& a = peer->account("lisi");
    // The text closes a quoted literal and a bracket, adds a statement and opens a comment. Pasted
    // into the SQL it would change the statement; bound as a value it must come back unaltered.
    std::string hostile = "'); drop table t_friend; --\" ;";
    int32_t ins = prepare(
        "insert into t_friend(user_id, div_id, friend_group_id, friend_server_id, "
        "friend_div_id, friend_user_id, friend_user_name, friend_remark) VALUES "
        "(:1, :2, :3, :4, :5, :6, :7, :8)");
    auto bind_int = slot<qz_bind_int_fn>(QZ_SLOT_BIND_INT);
    EXPECT_EQ(bind_int(ins, 0, 1002), 0);
    bind_text(ins, 1, a.division);
    EXPECT_EQ(bind_int(ins, 2, 0), 0);
    EXPECT_EQ(bind_int(ins, 3, 1), 0);
    bind_text(ins, 4, a.division);
    EXPECT_EQ(bind_int(ins, 5, 1001), 0);
    bind_text(ins, 6, gbk("张三"));
    bind_text(ins, 7, hostile);
    // Without a bound output a successful update returns 0; with one it returns a result handle,
    // as next_group shows.
    EXPECT_EQ(slot<qz_execute_update_fn>(QZ_SLOT_EXECUTE_UPDATE)(ins), 0);

    // The table is written in capitals here and in small letters in the insert; both must reach
    // the same table.
    int32_t sel =
        prepare("select friend_user_name, friend_remark from T_FRIEND where user_id = :1");
    EXPECT_EQ(bind_int(sel, 0, 1002), 0);
    int32_t r = slot<qz_execute_query_fn>(QZ_SLOT_EXECUTE_QUERY)(sel);
    ASSERT_GT(r, 0);
    EXPECT_EQ(cells(r), (std::vector<std::string>{gbk("张三"), hostile}));
    // Clears earlier boxes so that the one from the second execution is checked alone.
    boxes();
    // The statement was consumed by its execution.
    EXPECT_EQ(slot<qz_execute_query_fn>(QZ_SLOT_EXECUTE_QUERY)(sel), -1);
    EXPECT_EQ(boxes(), std::vector<std::string>{gbk("非法的下标")});

    // Outputs come back as a one-row result; the next id from the sequence.
    auto next_group = [&] {
        int32_t st = prepare(
            "insert into t_friend_group(id, user_id, div_id, friend_group_name) VALUES "
            "(SEQ_FRIEND_GROUP_ID.nextval, :1, :2, :3) returning id into :4");
        bind_int(st, 0, 1002);
        bind_text(st, 1, a.division);
        bind_text(st, 2, gbk("同事"));
        // Position 3 is the placeholder :4, filled by "returning id into" and read back as the
        // single cell of the result.
        EXPECT_EQ(slot<qz_bind_output_fn>(QZ_SLOT_BIND_OUTPUT)(st, 3, 16), 0);
        int32_t out = slot<qz_execute_update_fn>(QZ_SLOT_EXECUTE_UPDATE)(st);
        EXPECT_GT(out, 0);
        auto c = cells(out);
        EXPECT_EQ(c.size(), 1u);
        return c.empty() ? -1 : std::stoi(c[0]);
    };
    int first = next_group();
    // The sequence moves on by one for each use, whether by insert or by select: the three uses
    // give first, first + 1 and first + 2.
    EXPECT_EQ(next_group(), first + 1);
    EXPECT_EQ(cells(query("select SEQ_FRIEND_GROUP_ID.nextval from dual")),
              std::vector<std::string>{std::to_string(first + 2)});
    EXPECT_TRUE(boxes().empty());
}

TEST_F(ClientSql, RecordSetsListsAndBatches) {
    log_in("wangwu");
    // Each "--@" line names the query below it, and slashes in the name build a tree:
    // "top/middle/leaf" gives two inner nodes and one that holds the result.
    int32_t rs = slot<qz_recordset_query_fn>(QZ_SLOT_RECORDSET_QUERY)(
        "000", "0000",
        "--@ single\nselect 1 as a;\n--@ top/middle/leaf\nselect k from sys_config where k = "
        "'appversion'");
    ASSERT_GT(rs, 0);
    auto node = slot<qz_recordset_node_fn>(QZ_SLOT_RECORDSET_NODE);
    auto child = slot<qz_recordset_child_fn>(QZ_SLOT_RECORDSET_CHILD);
    int32_t kind = -1, children = -1, result = -1;
    ASSERT_EQ(node(rs, "single", &kind, &children, &result), 0);
    // A kind of 1 marks a node with a result of its own; the inner node "top" below has kind 0 and
    // one child.
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(children, 0);
    EXPECT_STREQ(slot<qz_cell_text_fn>(QZ_SLOT_CELL_TEXT)(result, 0, 0), "1");
    ASSERT_EQ(node(rs, "top", &kind, &children, &result), 0);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(children, 1);
    EXPECT_STREQ(child(rs, "top", 0), "middle");
    // Nodes are looked up by their own name and not by the full path.
    EXPECT_STREQ(child(rs, "middle", 0), "leaf");
    ASSERT_EQ(node(rs, "leaf", &kind, &children, &result), 0);
    EXPECT_STREQ(slot<qz_cell_text_fn>(QZ_SLOT_CELL_TEXT)(result, 0, 0), "appversion");
    // Released last, since the cell texts read above come from results that belong to the record
    // set.
    slot<qz_recordset_release_fn>(QZ_SLOT_RECORDSET_RELEASE)(rs);
    boxes();

    auto list = slot<qz_execute_list_fn>(QZ_SLOT_EXECUTE_LIST);
    // An empty list is accepted as success, with a null array and a count of 0.
    EXPECT_EQ(list("000", "0000", nullptr, 0), 0);
    const char* good[] = {"insert into t_user_app values (1003, '110000', 'a1')",
                          "insert into t_user_app values (1003, '110000', 'a2')"};
    EXPECT_EQ(list("000", "0000", good, 2), 0);
    // The delete is valid by itself but the drop is refused. The count of 2 below shows that the
    // delete was undone along with it.
    const char* bad[] = {"delete from t_user_app where user_id = 1003", "drop table t_user_app"};
    EXPECT_EQ(list("000", "0000", bad, 2), -1);
    // The recorder is read directly because boxes() gives just the texts and the caption is needed
    // here. This does not move the mark, hence the boxes() call after it.
    auto shown = prompts.boxes();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().caption, gbk("错误"));
    boxes();
    EXPECT_EQ(
        cells(query("select count(*) from t_user_app where user_id = 1003 and app_id like 'a%'")),
        std::vector<std::string>{"2"});

    // A batch with a failing statement changes nothing and shows the server's text.
    auto b = slot<qz_batch_create_fn>(QZ_SLOT_BATCH_CREATE)("000", "0000", "000000");
    auto add = slot<qz_batch_add_fn>(QZ_SLOT_BATCH_ADD);
    // add returns the index of the statement within the batch, 0 and then 1.
    EXPECT_EQ(add(b, "delete from t_user_app where user_id = :1"), 0);
    // The arguments after the batch are the statement index, the placeholder position and the
    // value, so this fills :1 of the delete.
    EXPECT_EQ(slot<qz_batch_bind_int_fn>(QZ_SLOT_BATCH_BIND_INT)(b, 0, 0, 1003), 0);
    EXPECT_EQ(add(b, "update sys_config set v = '0' where k = 'getmsgtime'"), 1);
    // The delete is permitted, but the update needs an administrator and wangwu is none, so the
    // batch fails as a whole.
    EXPECT_EQ(slot<qz_batch_execute_fn>(QZ_SLOT_BATCH_EXECUTE)(b), -1);
    // A failed execution does not use up the batch handle; the caller still releases it.
    slot<qz_batch_release_fn>(QZ_SLOT_BATCH_RELEASE)(b);
    auto texts = boxes();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(gbk("只有管理员可以修改表 ") + "sys_config"), std::string::npos);
    EXPECT_EQ(
        cells(query("select count(*) from t_user_app where user_id = 1003 and app_id like 'a%'")),
        std::vector<std::string>{"2"});
}

TEST_F(ClientSql, RefusalsReachThePersonWithTheServersText) {
    log_in("zhangsan");
    boxes();
    // `says` is a part of the text the person must see, so the rest of the server's wording may
    // change.
    struct Case {
        const char* sql;
        const char* says;
    } cases[] = {
        {"create table x (a)", "CREATE"},
        {"drop table t_friend", "CREATE/DROP/ALTER"},
        {"pragma table_info(qz_account)", "PRAGMA"},
        {"attach database '/tmp/x.db' as x", "ATTACH"},
        {"select pwd_hash from qz_account", "qz_account"},
        {"update sys_config set v = '80' where k = 'appversion'", "sys_config"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(execute(c.sql), -1) << c.sql;
        auto shown = boxes();
        // Exactly one box per refusal; reading them inside the loop keeps one case from spilling
        // into the next.
        ASSERT_EQ(shown.size(), 1u) << c.sql;
        EXPECT_NE(shown[0].find(c.says), std::string::npos)
            << c.sql << ": " << platform::utf8_lossy(shown[0]);
    }
    // The administrator may change the shared settings.
    log_in("admin");
    EXPECT_EQ(execute("update sys_config set v = '3' where k = 'getmsgtime'"), 0);
    // Puts the shared value back to 2, which other tests on the same settings expect to find.
    EXPECT_EQ(execute("update sys_config set v = '2' where k = 'getmsgtime'"), 0);
    EXPECT_TRUE(boxes().empty());
}

TEST_F(ClientSql, ServerSettingsLoadAndSaveRoundTrip) {
    log_in("sunqi");
    const auto& a = peer->account("sunqi");
    std::string uid = store().get("user_id", "");
    ASSERT_NE(uid, "");
    EXPECT_EQ(store().get("appversion", ""), "75");
    EXPECT_FALSE(store().get("child").has_value());

    // A user's own row wins over the server-wide value of the same key.
    int32_t st = prepare("insert into sys_ini (div, user_id, key, value) values (:1, :2, :3, :4)");
    bind_text(st, 0, a.division);
    bind_text(st, 1, uid);
    bind_text(st, 2, "getmsgtime");
    bind_text(st, 3, "7");
    EXPECT_EQ(slot<qz_execute_update_fn>(QZ_SLOT_EXECUTE_UPDATE)(st), 0);
    // Server settings are read at login, so a second login is needed to see the new row.
    log_in("sunqi");
    EXPECT_EQ(store().get("getmsgtime", ""), "7");

    // Saving replaces the user's rows with the store's "#" keys.
    store().set("sunqiConfig#hotkey", "Ctrl+Q");
    // The quote and the semicolon check that a value is stored as text and does not cut the
    // statement short.
    store().set("sunqiConfig#note", "it's; fine");
    store().save();
    // Reads the rows straight from the server, past the store, so the checks see what was really
    // saved.
    auto rows = [&] {
        int32_t q =
            prepare("select key, value from sys_ini where div = :1 and user_id = :2 order by key");
        bind_text(q, 0, a.division);
        bind_text(q, 1, uid);
        return cells(slot<qz_execute_query_fn>(QZ_SLOT_EXECUTE_QUERY)(q));
    };
    // The getmsgtime row inserted above is gone, since its key has no "#" and saving replaced the
    // user's rows.
    EXPECT_EQ(rows(), (std::vector<std::string>{"sunqiConfig#hotkey", "Ctrl+Q", "sunqiConfig#note",
                                                "it's; fine"}));
    log_in("sunqi");
    EXPECT_EQ(store().get("sunqiConfig#note", ""), "it's; fine");
    // With the user's own row removed, the server-wide value 2 applies again.
    EXPECT_EQ(store().get("getmsgtime", ""), "2");

    // Nobody logged in: nothing is written.
    store().set("sunqiConfig#note", "changed");
    // A user_id of "0" stands for nobody logged in; the real id is put back right after the save
    // so that the rest of the test and the logout find it.
    store().set("user_id", "0");
    wsclient::save_server(store());
    store().set("user_id", uid);
    // Cells run key, value, key, value, so index 3 is the value of the note, which must still be
    // the old one.
    EXPECT_EQ(rows()[3], "it's; fine");
    EXPECT_TRUE(boxes().empty());
}

}  // namespace
