// The About box shows the server's database version and the client's own.
#include <sqlite3.h>
#include <QLabel>
#include <QPushButton>

#include "peers.h"
#include "shell/session_start.h"
#include "ui/update/about_box.h"
#include "ui_env.h"

using namespace uitest;
using platform::gbk;

namespace {

// Each test logs a session into a server of its own, builds the box and compares its label. The
// text is complete once the box is constructed, so log_in has to run first. The server is a
// fixture member because it must outlive log_in.
class AboutBoxTest : public UiEnv {
  protected:
    void log_in(const qztest::PeerOptions& o = {}) {
        peer = qztest::Peer::start(o);
        const auto& a = peer->account("zhangsan");
        auto& session = wsclient::new_session_connection(peer->host(), peer->port());
        session.open_session(gbk(a.division), gbk(a.user_code), stored_form(a.password));
    }
    std::unique_ptr<qztest::Peer> peer;
};

TEST_F(AboutBoxTest, ShowsTheDatabaseVersionAndTheClientVersion) {
    log_in();
    ui::AboutBox box;
    EXPECT_EQ(box.windowTitle(), QStringLiteral("关于 飞梭平台"));
    auto* text = control<QLabel>(&box, ui::AboutBox::version_text);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), QStringLiteral("飞梭平台标准版本3.1.") + shell::client_version());
    EXPECT_TRUE(control<QPushButton>(&box, ui::AboutBox::ok_button));
    box.show();
    save_screenshot(&box, "about_box.png");
}

TEST_F(AboutBoxTest, WithoutADatabaseVersionTheTextStaysAsItIs) {
    qztest::PeerOptions o;
    // With this row gone before the session opens, the label has nothing to append: the whole tail
    // goes, both the "3.1." and the client version after it, not just the database part.
    o.before_start = [](const std::filesystem::path& data) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((data / "work.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "delete from sys_config where k = 'dbversion'", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    };
    log_in(o);
    ui::AboutBox box;
    EXPECT_EQ(control<QLabel>(&box, ui::AboutBox::version_text)->text(),
              QStringLiteral("飞梭平台标准版本"));
}

}  // namespace
