// The settings kept on the work server: what load_server asks and in which order it stores
// the answers, and the batch save_server sends.
#include <gtest/gtest.h>

#include "client_env.h"
#include "query_wire.h"
#include "wsclient/query.h"
#include "wsclient/services.h"
#include "wsclient/session.h"
#include "wsclient/settings.h"

using namespace wsclient;
using namespace qwire;
using peer::ScriptedPeer;

namespace {

class WsclientSettings : public testsupport::ClientEnv {
  protected:
    void TearDown() override {
        // The query tables outlive a single test, so they're emptied here. Otherwise the size
        // checks on results and batches could see another test's entries.
        reset_query_tables();
        ClientEnv::TearDown();
    }
};

// A 0x1000F answer with two text columns.
Body key_values(std::vector<std::pair<std::string, std::string>> rows) {
    // The answer starts with its code and a column count of 2, then the columns "k" and "v". A
    // byte 1 goes before each row and a byte 0 ends the list, so an empty row list is just the
    // header and that 0.
    Body b = Body{}.i32(msg::prepared_query).i16(2).byte(1).str("k").byte(1).str("v");
    for (const auto& [k, v] : rows) b.byte(1).str(k).str(v);
    return b.byte(0);
}

TEST_F(WsclientSettings, LoadReadsServerValuesThenTheUsersOwnWhichWin) {
    PreparedRequest config_request, ini_request;
    ScriptedPeer server({session([&](Conn& c) {
                             // sys_config comes over the session connection itself.
                             if (read_prepared(c, config_request))
                                 c.send(key_values({{"maxtransbyte", "8192"},
                                                    {"shared", "server"},
                                                    {"apppath", "/tmp/x/"},
                                                    {"appname", "conf.ini"}}));
                         }),
                         attached([&](Conn& c) {
                             if (read_prepared(c, ini_request))
                                 c.send(key_values({{"shared", "mine"},
                                                    {"7Config#left", "9"},
                                                    {"apppath", "/"},
                                                    {"appname", "x"}}));
                         })});
    const std::string folder = value("apppath"), name = value("appname");
    WorkConnection& s = new_session_connection("127.0.0.1", server.port());
    RequestLock held(s);  // as start-up holds it while the settings load
    s.open_session("110000", "u", "p");
    config().set("ServerInfo@div", "110000");
    load_server(config(), s);
    end_session_connection();
    server.join();

    EXPECT_EQ(config_request.code, msg::prepared_query);
    EXPECT_EQ(config_request.scope, "000:0000");
    EXPECT_EQ(config_request.division, "000000");
    EXPECT_EQ(config_request.statement.sql, "select k, v from sys_config where k <> 'child'");
    EXPECT_EQ(config_request.statement.parameters, 0);
    EXPECT_EQ(ini_request.statement.sql,
              "select key, value from sys_ini where div=:1 and user_id=:2");
    ASSERT_EQ(ini_request.statement.rows.size(), 1u);
    EXPECT_EQ(ini_request.statement.rows[0],
              (std::vector<WireBind>{{2, 0, "110000", {}}, {2, 0, "42", {}}}));
    EXPECT_EQ(value("maxtransbyte"), "8192");
    EXPECT_EQ(value("shared"), "mine");
    EXPECT_EQ(value("7Config#left"), "9");
    EXPECT_EQ(value("apppath"), folder) << "the program folder is never the server's";
    EXPECT_EQ(value("appname"), name);
    EXPECT_EQ(query_tables().results.size(), 0u);
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(WsclientSettings, AFailedLoadQueryIsSkipped) {
    ScriptedPeer server({session([](Conn& c) {
                             PreparedRequest r;
                             // This answer has 0x1FFFF where a good one has msg::prepared_query.
                             // load_server must drop this query and still send the second.
                             if (read_prepared(c, r)) c.send(Body{}.i32(0x1FFFF).str("gone"));
                         }),
                         attached([](Conn& c) {
                             PreparedRequest r;
                             if (read_prepared(c, r)) c.send(key_values({{"a#b", "1"}}));
                         })});
    WorkConnection& s = new_session_connection("127.0.0.1", server.port());
    s.open_session("1", "u", "p");
    load_server(config(), s);
    EXPECT_EQ(value("a#b"), "1");
    EXPECT_EQ(prompts.boxes().size(), 1u);  // the query service's own message
}

// Filled by the server script through a reference. Each test declares it before the ScriptedPeer,
// so it outlives the peer, and reads it after join().
struct Sent {
    std::string division, scope;
    std::vector<WireStatement> statements;
};

ScriptedPeer::Script batch_server(Sent& sent) {
    return attached([&sent](Conn& c) {
        auto code = c.frame();
        auto rest = c.frame();
        // If no batch arrives, Sent stays empty, and the statement count in the test shows it.
        if (!code || !rest || peer::int_at(*code, 0) != msg::statement_batch) return;
        BodyReader r(rest->data(), rest->size());
        // The read order follows the wire: division, scope, statement count, then the statements.
        sent.division = r.string();
        sent.scope = r.string();
        for (int32_t n = r.int32(); n > 0; --n) sent.statements.push_back(read_statement(r));
        c.send(Body{}.i32(0));
    });
}

TEST_F(WsclientSettings, SaveReplacesTheUsersRowsInOneBatchInKeyOrder) {
    Sent sent;
    ScriptedPeer server({session(), batch_server(sent)});
    new_session_connection("127.0.0.1", server.port()).open_session("1", "u", "p");
    config().set("ServerInfo@div", "110000");
    // A "#" in the key decides what goes to the server. "Both@a#b" has both marks and is sent,
    // "plain" has neither and is not.
    config().set("uConfig#top", "20");
    config().set("aConfig#left", "5");
    config().set("Both@a#b", "x");
    config().set("plain", "not sent");
    // Ties save_server to the store, so that the plain save() below reaches the server as well.
    install_server_settings(config());
    config().save();  // conf.ini first, then the server
    end_session_connection();
    server.join();

    EXPECT_EQ(sent.division, "000000");
    EXPECT_EQ(sent.scope, "000:0000");
    // One delete, then one insert for each of the three "#" keys.
    ASSERT_EQ(sent.statements.size(), 4u);
    EXPECT_EQ(sent.statements[0].sql, "delete from sys_ini where div=:1 and user_id=:2");
    EXPECT_EQ(sent.statements[0].rows[0],
              (std::vector<WireBind>{{2, 0, "110000", {}}, {2, 0, "42", {}}}));
    std::vector<std::pair<std::string, std::string>> inserted;
    for (size_t i = 1; i < sent.statements.size(); ++i) {
        const auto& s = sent.statements[i];
        EXPECT_EQ(s.sql, "insert into sys_ini (div, user_id, key, value) values (:1,:2,:3,:4)");
        ASSERT_EQ(s.rows[0].size(), 4u);
        EXPECT_EQ(s.rows[0][0].text, "110000");
        EXPECT_EQ(s.rows[0][1].text, "42");
        inserted.emplace_back(s.rows[0][2].text, s.rows[0][3].text);
    }
    // The keys were set as u, a, Both but arrive in byte order, where capital "B" (66) comes
    // before "a" (97) and "u" (117).
    EXPECT_EQ(inserted, (std::vector<std::pair<std::string, std::string>>{
                            {"Both@a#b", "x"}, {"aConfig#left", "5"}, {"uConfig#top", "20"}}));
    EXPECT_TRUE(config().local_saved());
}

// With no "#" key left, the delete must still go out, or the user's old rows would come back at
// the next load. With no user id there are no rows to address, so nothing is sent.
TEST_F(WsclientSettings, SaveWithoutServerKeysStillDeletesAndWithoutUserSendsNothing) {
    {
        Sent sent;
        ScriptedPeer server({session(), batch_server(sent)});
        new_session_connection("127.0.0.1", server.port()).open_session("1", "u", "p");
        save_server(config());
        end_session_connection();
        server.join();
        ASSERT_EQ(sent.statements.size(), 1u);
        EXPECT_EQ(sent.statements[0].sql, "delete from sys_ini where div=:1 and user_id=:2");
    }
    {
        Sent sent;
        ScriptedPeer server({session(), batch_server(sent)});
        new_session_connection("127.0.0.1", server.port()).open_session("1", "u", "p");
        config().set("x#y", "1");
        // Set after the login, which would otherwise overwrite it with the real id.
        config().set("user_id", "0");
        save_server(config());
        end_session_connection();
        server.join();
        // A script for a second connection is ready, so a batch sent by mistake would be counted
        // here.
        EXPECT_EQ(server.accepted(), 1);  // the session only
        EXPECT_TRUE(sent.statements.empty());
    }
    // Before any login there is no user id at all, and no session to ask.
    ConfigStore fresh(dir);
    fresh.set("x#y", "1");
    save_server(fresh);
    EXPECT_TRUE(prompts.boxes().empty());
    EXPECT_EQ(query_tables().batches.size(), 0u);
}

}  // namespace
