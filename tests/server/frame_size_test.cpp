// The frame size the server sets in sys_config ("maxtransbyte"), end to end: whatever the
// value, and when it changes while users are logged in, the settings load, queries, lookups
// and polls all fit the buffers the client holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "cli_run.h"
#include "client_env.h"
#include "peers.h"
#include "startup_login.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"

namespace {

namespace fs = std::filesystem;
using qztest::Peer;

// A setting larger than the default frame and than the values the tests change between.
const std::string long_setting(20000, 'n');

class FrameSize : public testsupport::ClientEnv {
  protected:
    void TearDown() override {
        servertest::log_out_client();
        ClientEnv::TearDown();
    }

    static std::unique_ptr<Peer> server_with(const std::string& max_trans) {
        qztest::PeerOptions o;
        o.before_start = [max_trans](const fs::path& data) { set_max_trans(data, max_trans); };
        return Peer::start(o);
    }
    static void set_max_trans(const fs::path& data, const std::string& value) {
        qztest::work_db_rows(data, "insert into sys_config values ('maxtransbyte', '" + value +
                                       "'), ('long_note', '" + long_setting +
                                       "') on conflict (k) do update set v = excluded.v");
    }

    void log_in(const Peer& peer, const std::string& user) {
        servertest::log_in_client(peer, user, dir);
    }
    void log_out() { servertest::log_out_client(); }

    // The rows of sys_config through a prepared statement (a streamed reply).
    std::map<std::string, std::string> settings_streamed() {
        int32_t st = wsclient::prepare(wsclient::join_scope("000", "0000"), "",
                                       "select k, v from sys_config");
        auto r = wsclient::query_tables().results.take(wsclient::execute_query(st, nullptr));
        std::map<std::string, std::string> out;
        for (int32_t i = 0; r && i < r->rows; ++i) out[r->cell(i, 0)] = r->cell(i, 1);
        return out;
    }
    // A chat message to oneself through an attached connection, then the session's poll.
    std::string chat_to_self_and_poll(const std::string& content) {
        auto& store = *wsclient::current_config();
        wsclient::ChatMessage m;
        m.to_server_id = 1;
        m.to_division = store.get("division", "");
        m.to_user_id = store.get_int("user_id", -1);
        m.content = content;
        {
            auto c = wsclient::attached_connection();
            wsclient::RequestLock lock(*c);
            wsclient::FrameStream s(c->socket_of(), wsclient::max_trans_bytes());
            if (wsclient::send_chat_message(s, m) != 1) return "<refused>";
        }
        wsclient::WorkConnection& session = *wsclient::session_connection();
        wsclient::RequestLock lock(session);
        wsclient::FrameStream s(session.socket_of(), wsclient::max_trans_bytes());
        auto reply = wsclient::poll(s, m.to_division, m.to_user_id);
        auto* got = std::get_if<wsclient::ChatMessage>(&reply.notice);
        return got ? got->content : "<no message>";
    }
    // Everything a logged-in client does with frames, checked at once.
    void expect_all_fit(const Peer& peer, const std::string& what) {
        SCOPED_TRACE(what);
        auto& store = *wsclient::current_config();
        EXPECT_EQ(store.get("appversion", ""), "75");
        EXPECT_TRUE(store.get("long_note", "") == long_setting);
        EXPECT_TRUE(settings_streamed()["long_note"] == long_setting);
        wsclient::ServerAddress a;
        EXPECT_TRUE(wsclient::lookup_server_or_throw(nullptr, 1, a));
        EXPECT_EQ(a.port, peer.port());
        const std::string chat(30000, 'c');
        EXPECT_TRUE(chat_to_self_and_poll(chat) == chat);
        for (const auto& box : prompts.boxes()) ADD_FAILURE() << box.text;
    }

    // qzcli, a client of its own logging in now, reads the long setting.
    qztest::Outcome cli_reads_long_setting(const Peer& peer) {
        const auto& a = peer.account("sunqi");
        return qztest::run_program(
            QZCLI_PATH,
            {"--server", peer.address(), "--div", a.division, "--user", a.user_code, "query",
             "select v from sys_config where k = 'long_note'"},
            {"QZ_APPDIR=" + dir, "QZ_PASSWORD=" + a.password}, dir);
    }
};

TEST_F(FrameSize, EveryValueWorksAndIsKeptInTheSharedRange) {
    const std::pair<const char*, int32_t> cases[] = {
        {"512", wsclient::least_max_trans},
        {"4096", 4096},
        {"8192", 8192},
        {"4194304", wsclient::most_max_trans},
    };
    for (auto [setting, held] : cases) {
        auto peer = server_with(setting);
        log_in(*peer, "zhangsan");
        EXPECT_EQ(wsclient::max_trans_bytes(), held) << setting;
        expect_all_fit(*peer, setting);
        log_out();
    }
}

TEST_F(FrameSize, AChangeWhileTheServerRunsKeepsOldAndNewSessionsWorking) {
    auto peer = server_with("8192");
    log_in(*peer, "zhangsan");
    for (const char* changed : {"1024", "1048576", "512"}) {
        set_max_trans(peer->data(), changed);
        // The session from before the change goes on with the value it read.
        EXPECT_EQ(wsclient::max_trans_bytes(), 8192);
        expect_all_fit(*peer, std::string("old session after ") + changed);
        // A login after it reads the new value, and the server answers it in kind.
        auto out = cli_reads_long_setting(*peer);
        EXPECT_EQ(out.status, 0) << changed << ": " << out.err;
        EXPECT_TRUE(out.out == long_setting + "\n") << changed << ": " << out.out.size();
    }
    log_out();
    log_in(*peer, "zhangsan");
    EXPECT_EQ(wsclient::max_trans_bytes(), wsclient::least_max_trans);
    expect_all_fit(*peer, "new session");
}

// Lowered between a login and that session's settings load: the client holds the lower value.
TEST_F(FrameSize, AChangeBetweenLoginAndTheSettingsLoadCounts) {
    auto peer = server_with("8192");
    const auto& a = peer->account("zhangsan");
    config().set("ServerInfo@div", a.division);
    config().set("division", a.division);
    auto& session = wsclient::new_session_connection(peer->host(), peer->port());
    wsclient::RequestLock lock(session);
    session.open_session(a.division, a.user_code, wsclient::stored_password_form(a.password));
    set_max_trans(peer->data(), "1024");
    wsclient::load_server(config(), session);
    EXPECT_EQ(wsclient::max_trans_bytes(), 1024);
    expect_all_fit(*peer, "loaded after the change");
}

}  // namespace
