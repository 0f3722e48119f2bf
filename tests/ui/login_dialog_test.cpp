// The login dialog as a person meets it: placeholder, typing, lists and check boxes.
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <filesystem>

#include "shell/login/user_secret.h"
#include "ui/login/login_dialog.h"
#include "ui_env.h"
#include "wsclient/errors.h"

using namespace uitest;
using platform::gbk;
using ui::LoginDialog;

namespace {

// Runs the dialog on the test's own configuration, with both server fetches replaced by counting
// lambdas. A test fills the configuration through cache_server and remember, calls open(), acts on
// the controls, and reads the outcome back from the configuration with value().
class Login : public UiEnv {
  protected:
    // One cached server with the given divisions, chosen by the last login.
    void cache_server(std::vector<std::pair<std::string, std::string>> divisions) {
        config().set("ServerInfo@sernum", "1");
        config().set("WorkServer0@id", "1");
        config().set("WorkServer0@name", gbk("演示工作服务器1"));
        config().set("WorkServer0@ip", "127.0.0.1");
        config().set("WorkServer0@port", "13001");
        config().set("WorkServer0@divnum", std::to_string(divisions.size()));
        // Entries are numbered from 0: two divisions give divnum 2 with divcode0, divname0,
        // divcode1 and divname1.
        for (size_t j = 0; j < divisions.size(); ++j) {
            config().set("WorkServer0@divcode" + std::to_string(j), divisions[j].first);
            config().set("WorkServer0@divname" + std::to_string(j), gbk(divisions[j].second));
        }
        // The same address and port as WorkServer0, which is what ties the last login to that
        // entry.
        config().set("ServerInfo@ip", "127.0.0.1");
        config().set("ServerInfo@port", "13001");
    }
    // Stores the length of the clear password beside its protected digest, since the placeholder
    // is sized by it: "s3cret!" gives 7. The result of protect is dereferenced unchecked, so the
    // user key must be obtainable when this is called.
    void remember(const std::string& password, bool auto_login) {
        config().set("Config@lastlogin", "zhangsan");
        config().set("Config@checkpassword", "1");
        config().set("Config@checkautologin", auto_login ? "1" : "0");
        config().set("Config@user_pwdleng", std::to_string(password.size()));
        config().set("Config@user_pwd", *shell::protect(stored_form(password)));
    }
    std::unique_ptr<LoginDialog> open() {
        auto d = std::make_unique<LoginDialog>(
            config(), [] { return false; },
            [this](const std::string&, uint16_t) {
                // Counted before the throw, so a failed fetch counts too. The members are read at
                // call time, which lets a test change directory or fetches_fail after open().
                ++directory_fetches;
                if (fetches_fail) throw wsclient::QZException(wsclient::err_connection_broken);
                return directory;
            },
            [this](const std::string&, uint16_t) {
                ++division_fetches;
                if (fetches_fail) throw wsclient::QZException(wsclient::err_connection_broken);
                return std::vector<wsclient::DivisionEntry>{};
            });
        d->show();
        return d;
    }
    QLineEdit* password(LoginDialog* d) {
        return control<QLineEdit>(d, LoginDialog::password_edit);
    }
    void press_ok(LoginDialog* d) {
        QTest::mouseClick(control<QPushButton>(d, LoginDialog::ok_button), Qt::LeftButton);
    }

    // The user name is set directly, but the password is typed key by key, because the placeholder
    // gives way to keystrokes. end(false) puts the cursor at the end with nothing selected, so the
    // typing does not simply overwrite a selection made by the focus change.
    void type_login(LoginDialog* d, const char* user, const char* pw) {
        control<QLineEdit>(d, LoginDialog::user_edit)->setText(QString::fromUtf8(user));
        QLineEdit* edit = password(d);
        edit->setFocus();
        edit->end(false);
        QTest::keyClicks(edit, QString::fromUtf8(pw));
    }

    std::vector<wsclient::DirectoryEntry> directory;
    int directory_fetches = 0, division_fetches = 0;
    bool fetches_fail = false;
};

TEST_F(Login, UntouchedPlaceholderLogsInWithTheRememberedDigest) {
    cache_server({{"110000", "北京市"}, {"110101", "北京市东城区"}});
    config().set("ServerInfo@div", "110101");
    remember("s3cret!", false);
    auto d = open();
    // Seven zeros for the seven characters of "s3cret!": the edit shows only the length, nothing
    // of the password.
    EXPECT_EQ(password(d.get())->text(), QStringLiteral("0000000"));
    EXPECT_EQ(control<QComboBox>(d.get(), LoginDialog::division_list)->currentText(),
              QStringLiteral("北京市东城区"));
    save_screenshot(d.get(), "login_dialog.png");
    press_ok(d.get());
    EXPECT_EQ(d->result(), QDialog::Accepted);
    // The digest comes from the stored secret; digesting the visible text would give
    // stored_form("0000000") instead.
    EXPECT_EQ(value("user_pwd"), stored_form("s3cret!"));
    EXPECT_EQ(value("ServerInfo@div"), "110101");
    EXPECT_EQ(value("user_code"), "zhangsan");
    // Still remembered, and never in the clear.
    EXPECT_NE(value("Config@user_pwd"), stored_form("s3cret!"));
    EXPECT_EQ(shell::remembered_password(value("Config@user_pwd")), stored_form("s3cret!"));
}

TEST_F(Login, AStoredLengthBeyondTheEditMakesNoLongerPlaceholder) {
    // The length is a setting a server can set too: it must not size an allocation.
    cache_server({{"110000", "北京市"}});
    remember("s3cret!", false);
    config().set("Config@user_pwdleng", "100000");
    auto d = open();
    // The placeholder stops at 255 zeros although the setting says 100000. The login below still
    // uses the remembered digest, so a wrong length affects only what is displayed.
    EXPECT_EQ(d->form().password_text, std::string(255, '0'));
    press_ok(d.get());
    EXPECT_EQ(value("user_pwd"), stored_form("s3cret!"));
}

TEST_F(Login, OneCharacterTypedIntoThePlaceholderLeavesExactlyThatCharacter) {
    cache_server({{"110000", "北京市"}});
    remember("s3cret!", false);
    auto d = open();
    QLineEdit* edit = password(d.get());
    edit->setFocus();
    edit->end(false);
    QTest::keyClick(edit, 'x');
    // The first key replaces all seven zeros, so the text is "x" and not "0000000x". From then on
    // the edit behaves normally and the next key is appended.
    EXPECT_EQ(edit->text(), QStringLiteral("x"));
    QTest::keyClick(edit, 'y');
    EXPECT_EQ(edit->text(), QStringLiteral("xy"));
    press_ok(d.get());
    EXPECT_EQ(value("user_pwd"), stored_form("xy"));
    // The length now follows the typed "xy", replacing the 7 that remember() stored.
    EXPECT_EQ(value("Config@user_pwdleng"), "2");
}

TEST_F(Login, TheOnlyCachedDivisionIsPreselectedWhenNoCodeMatches) {
    cache_server({{"110000", "北京市"}});
    // This code matches no cached division, so the choice falls to the single real entry at index
    // 0, not to the refresh entry after it.
    config().set("ServerInfo@div", "999999");
    auto d = open();
    auto* divisions = control<QComboBox>(d.get(), LoginDialog::division_list);
    EXPECT_EQ(divisions->currentIndex(), 0);
    EXPECT_EQ(divisions->count(), 2);  // the division and "刷新..."
    EXPECT_EQ(divisions->itemText(1), QStringLiteral("刷新..."));
}

TEST_F(Login, UncheckingRememberClearsAutoLoginAndForgetsThePassword) {
    cache_server({{"110000", "北京市"}});
    remember("s3cret!", true);
    auto d = open();
    auto* remember_box = control<QCheckBox>(d.get(), LoginDialog::remember_box);
    auto* auto_box = control<QCheckBox>(d.get(), LoginDialog::auto_login_box);
    ASSERT_TRUE(remember_box->isChecked());
    ASSERT_TRUE(auto_box->isChecked());
    // Automatic login needs a remembered password, so clearing this box has to clear the other one
    // as well.
    QTest::mouseClick(remember_box, Qt::LeftButton);
    EXPECT_FALSE(auto_box->isChecked());
    press_ok(d.get());
    // Secret, length and both check marks are reset together, so the settings hold no trace that a
    // password was remembered.
    EXPECT_EQ(value("Config@user_pwd"), "");
    EXPECT_EQ(value("Config@user_pwdleng"), "0");
    EXPECT_EQ(value("Config@checkpassword"), "0");
    EXPECT_EQ(value("Config@checkautologin"), "0");
    // The login itself still uses the remembered password this once.
    EXPECT_EQ(value("user_pwd"), stored_form("s3cret!"));

    // And checking automatic login checks remember again.
    QTest::mouseClick(auto_box, Qt::LeftButton);
    EXPECT_TRUE(remember_box->isChecked());
}

TEST_F(Login, EmptyCacheListsOnlyRefreshWhichAsksTheDirectory) {
    auto d = open();
    auto* servers = control<QComboBox>(d.get(), LoginDialog::server_list);
    ASSERT_EQ(servers->count(), 1);
    EXPECT_EQ(servers->itemText(0), QStringLiteral("刷新..."));
    // The refresh entry is not preselected, so pressing OK below counts as having no server
    // chosen.
    EXPECT_EQ(servers->currentIndex(), -1);

    press_ok(d.get());
    ASSERT_EQ(prompts.boxes().size(), 1u);
    EXPECT_EQ(prompts.boxes()[0].text, gbk("请选择服务器！"));
    EXPECT_EQ(prompts.boxes()[0].caption, gbk("提示"));
    EXPECT_TRUE(d->isVisible());

    // Set after the dialog opened; the fetch lambda returns whatever directory holds when it is
    // called.
    directory = {{1, gbk("演示工作服务器1"), "127.0.0.1", "", 13001, 0},
                 {2, gbk("演示工作服务器2"), "127.0.0.1", "", 13002, 0}};
    // QComboBox emits activated only for a user's choice, so the test emits it itself.
    emit servers->activated(0);
    EXPECT_EQ(directory_fetches, 1);
    // Two fetched servers plus the refresh entry, which stays last.
    ASSERT_EQ(servers->count(), 3);
    EXPECT_EQ(servers->itemText(1), QStringLiteral("演示工作服务器2"));
    // The fetched list goes into the cache at once, without a login. Entries count from 0, so the
    // second server is WorkServer1.
    EXPECT_EQ(value("ServerInfo@sernum"), "2");
    EXPECT_EQ(value("WorkServer1@port"), "13002");
}

TEST_F(Login, MissingFieldsKeepTheDialogOpenWithTheirMessage) {
    cache_server({{"110000", "北京市"}});
    auto d = open();
    press_ok(d.get());
    // The blanks around the name are dropped: "  lisi " is stored as "lisi" below.
    control<QLineEdit>(d.get(), LoginDialog::user_edit)->setText(QStringLiteral("  lisi "));
    press_ok(d.get());
    auto boxes = prompts.boxes();
    // One box for each press: with both fields empty the first press complains only about the user
    // name, and the password is asked for once a name is there.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, gbk("请输入用户名！"));
    EXPECT_EQ(boxes[1].text, gbk("请输入用户密码！"));
    EXPECT_TRUE(d->isVisible());
    password(d.get())->setText(QStringLiteral("pw"));
    press_ok(d.get());
    EXPECT_EQ(value("user_code"), "lisi");
    EXPECT_EQ(value("Config@lastlogin"), "lisi");
}

TEST_F(Login, ARetryAfterAServiceLoginKeepsItsUserAndOffersNoOtherPassword) {
    // The last login is zhangsan with a remembered password; a service code is typed.
    cache_server({{"110000", "北京市"}});
    remember("s3cret!", false);
    auto d = open();
    // Typing replaces zhangsan's placeholder, so "pw" is what logs in.
    type_login(d.get(), "_svc", "pw");
    press_ok(d.get());
    ASSERT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(value("user_pwd"), stored_form("pw"));
    // What is remembered stays the last login's.
    EXPECT_EQ(value("Config@lastlogin"), "zhangsan");
    // The service login leaves the whole remembered set alone: user, secret and the length 7,
    // which would be 2 had "pw" been saved.
    EXPECT_EQ(shell::remembered_password(value("Config@user_pwd")), stored_form("s3cret!"));
    EXPECT_EQ(value("Config@user_pwdleng"), "7");
    // The login failed: the same dialog comes back.
    d->hide();
    d->show();
    // Showing the dialog again must not reload zhangsan from the last login. The password edit
    // stays empty too, since a placeholder here would pair zhangsan's digest with the user _svc.
    EXPECT_EQ(control<QLineEdit>(d.get(), LoginDialog::user_edit)->text(), QStringLiteral("_svc"));
    EXPECT_TRUE(password(d.get())->text().isEmpty());
    press_ok(d.get());
    // Just one box in all, so the first login raised none.
    ASSERT_EQ(prompts.boxes().size(), 1u);
    EXPECT_EQ(prompts.boxes()[0].text, gbk("请输入用户密码！"));
}

TEST_F(Login, APasswordThatCannotBeRememberedIsSaidSo) {
    // No per-user key can be made where the configuration folder should be.
    FILE* f = std::fopen((dir + "/config").c_str(), "w");
    // An ordinary file now has the folder's name, so nothing can be created beneath it, whatever
    // rights the test runs with.
    std::fclose(f);
    cache_server({{"110000", "北京市"}});
    auto d = open();
    type_login(d.get(), "zhangsan", "s3cret!");
    // Checking automatic login checks remember too, so this one click asks for the password to be
    // saved.
    QTest::mouseClick(control<QCheckBox>(d.get(), LoginDialog::auto_login_box), Qt::LeftButton);
    press_ok(d.get());
    // Failing to remember does not stop the login; it costs one message and switches both check
    // marks off.
    EXPECT_EQ(d->result(), QDialog::Accepted);
    auto boxes = prompts.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, gbk("无法记住密码：本机的用户密钥不可用。下次登录时请重新输入密码。"));
    EXPECT_EQ(boxes[0].caption, gbk("提示"));
    EXPECT_EQ(value("Config@checkpassword"), "0");
    EXPECT_EQ(value("Config@checkautologin"), "0");
    EXPECT_EQ(value("Config@user_pwd"), "");
    EXPECT_EQ(value("user_pwd"), stored_form("s3cret!"));
}

TEST_F(Login, ARememberedPasswordThatNoLongerOpensIsAskedFor) {
    cache_server({{"110000", "北京市"}});
    // Must come before the key is removed, because protect needs a key to make the secret.
    remember("s3cret!", true);
    // The key file went (a new home folder, say): what is stored cannot be opened.
    std::filesystem::remove(shell::user_key_path());
    auto d = open();
    EXPECT_TRUE(password(d.get())->text().isEmpty());
    press_ok(d.get());
    ASSERT_EQ(prompts.boxes().size(), 1u);
    EXPECT_EQ(prompts.boxes()[0].text, gbk("请输入用户密码！"));
    // The refused attempt must not have stored the digest of an empty password as the login's.
    EXPECT_NE(value("user_pwd"), stored_form(""));
    QTest::keyClicks(password(d.get()), QStringLiteral("s3cret!"));
    press_ok(d.get());
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(value("user_pwd"), stored_form("s3cret!"));
    // The password can be remembered again after the loss, and what is stored now opens with the
    // current key.
    EXPECT_EQ(shell::remembered_password(value("Config@user_pwd")), stored_form("s3cret!"));
}

TEST_F(Login, FailedRefreshesChangeNothing) {
    cache_server({{"110000", "北京市"}, {"110101", "北京市东城区"}});
    config().set("ServerInfo@div", "110101");
    auto d = open();
    auto* servers = control<QComboBox>(d.get(), LoginDialog::server_list);
    auto* divisions = control<QComboBox>(d.get(), LoginDialog::division_list);
    // Two divisions plus the refresh entry; index 1 is 110101, the choice that has to survive both
    // failures.
    ASSERT_EQ(divisions->count(), 3);
    ASSERT_EQ(divisions->currentIndex(), 1);
    fetches_fail = true;

    // A real choice moves the index first and signals afterwards. The dialog therefore has to go
    // back from 2 to 1 by itself when the fetch fails.
    divisions->setCurrentIndex(2);
    emit divisions->activated(2);  // "刷新..."
    EXPECT_EQ(division_fetches, 1);
    EXPECT_EQ(prompts.boxes().size(), 1u);
    EXPECT_EQ(divisions->count(), 3);
    EXPECT_EQ(divisions->currentIndex(), 1);
    // The cached divisions are kept, since a failed fetch brought nothing to replace them with.
    EXPECT_EQ(value("WorkServer0@divnum"), "2");

    servers->setCurrentIndex(1);
    emit servers->activated(1);  // "刷新..."
    // Lets anything the handler queued run first, so that a list popped up late would be caught by
    // the isVisible check below.
    QCoreApplication::processEvents();
    EXPECT_EQ(directory_fetches, 1);
    EXPECT_EQ(prompts.boxes().size(), 2u);
    // One cached server plus the refresh entry.
    EXPECT_EQ(servers->count(), 2);
    EXPECT_EQ(servers->currentIndex(), 0);
    // The failed server refresh must not reset the division list that hangs on the chosen server.
    EXPECT_EQ(divisions->count(), 3);
    EXPECT_EQ(divisions->currentIndex(), 1);
    EXPECT_FALSE(servers->view()->isVisible());

    // And the choice still logs in.
    type_login(d.get(), "zhangsan", "pw");
    press_ok(d.get());
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(value("ServerInfo@div"), "110101");
}

}  // namespace
