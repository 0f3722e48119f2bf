// The close prompt and the options: the record and the settings the main window reads back.
#include <QCheckBox>
#include <QComboBox>
#include <QRadioButton>

#include "close_prompt.h"
#include "module_env.h"
#include "options.h"

using namespace modtest;

namespace {

// Works for radio buttons and check boxes alike through their common base class. It only ever
// switches on; unticking needs setChecked(false).
void tick(QWidget* w, const char* name) {
    if (auto* b = child<QAbstractButton>(w, name)) b->setChecked(true);
}

// The record goes in the output argument and serves both ways: the module reads the starting
// choice from it and writes the answer back.
int32_t prompt(shell::ModuleHost& host, qz_close_prompt_record& r) {
    return host.run(closeprompt::code, 0, reinterpret_cast<intptr_t>(&r));
}

class SettingsModules : public HostedModuleTest {
  protected:
    std::string stored(const std::string& key) {
        auto rows = qztest::work_db_rows(peer->data(), "select value from sys_ini where key = '" +
                                                           key + "' and user_id = '1001'");
        return rows.empty() ? "<none>" : rows[0][0];
    }
};

TEST_F(SettingsModules, TheClosePromptAnswersOnlyWhenConfirmed) {
    // The fields are result, choice and hint, in that order.
    qz_close_prompt_record r{0, 1, 1};
    when_window([](QWidget* w) {
        EXPECT_TRUE(child<QRadioButton>(w, "hide")->isChecked()) << "the close setting 1 hides";
        tick(w, "quit");
        tick(w, "dont_ask");
        click(w, "cancel");
    });
    EXPECT_EQ(prompt(host(), r), 0);
    EXPECT_TRUE(downloaded("qzcloseprompt.so"));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.choice, 1) << "a cancel leaves the record as given";
    EXPECT_EQ(r.hint, 1);

    // choice means different things on the way in and out. A given 1 preselects hide and 0 quit,
    // whereas an answer of 1 means quit and 0 hide. Ticking dont_ask turns hint from 1 to 0.
    struct Case {
        const char* pick;
        bool dont_ask;
        int32_t choice, hint;
    } cases[] = {{"quit", true, 1, 0}, {"hide", false, 0, 1}};
    for (const auto& c : cases) {
        qz_close_prompt_record answer{0, 1, 1};
        // The references to c stay valid because prompt returns only once the window has been
        // answered, within the same pass of the loop.
        when_window([&](QWidget* w) {
            tick(w, c.pick);
            if (c.dont_ask) tick(w, "dont_ask");
            if (c.dont_ask) uitest::save_screenshot(w, "module_close_prompt.png");
            click(w, "ok");
        });
        EXPECT_EQ(prompt(host(), answer), 1);
        EXPECT_EQ(answer.result, 1);
        EXPECT_EQ(answer.choice, c.choice) << c.pick;
        EXPECT_EQ(answer.hint, c.hint) << c.pick;
    }

    qz_close_prompt_record quits{0, 0, 1};
    when_window([](QWidget* w) {
        EXPECT_TRUE(child<QRadioButton>(w, "quit")->isChecked()) << "the close setting 0 quits";
        click(w, "cancel");
    });
    EXPECT_EQ(prompt(host(), quits), 0);
    // With no record to fill, the module returns -1 instead of asking.
    EXPECT_EQ(host().run(closeprompt::code, 0, 0), -1);
}

// Runs the options twice on the same settings, first cancelled and then confirmed. The first run
// has to leave them unchanged for the second to show which keys a confirmation writes.
TEST_F(SettingsModules, TheOptionsWriteTheKeysTheMainWindowReadsBack) {
    config().set("zhangsanConfig#hotkey", "q");
    config().set("zhangsanConfig#closeset", "0");
    when_window([](QWidget* w) {
        // The stored letter is lower case, and the list shows it as a capital.
        EXPECT_EQ(child<QComboBox>(w, "hotkey")->currentText(), QStringLiteral("Q"));
        EXPECT_TRUE(child<QRadioButton>(w, "quit")->isChecked());
        EXPECT_TRUE(child<QCheckBox>(w, "hint")->isChecked());
        EXPECT_TRUE(child<QRadioButton>(w, "ctrl_enter")->isChecked());
        child<QComboBox>(w, "hotkey")->setCurrentText(QStringLiteral("K"));
        click(w, "cancel");
    });
    EXPECT_EQ(host().run(options::code, 0, 0), 0);
    EXPECT_EQ(value("zhangsanConfig#hotkey"), "q") << "a cancel writes nothing";
    EXPECT_EQ(value("zhangsanConfig@hotkey"), "<none>");

    when_window([](QWidget* w) {
        child<QComboBox>(w, "hotkey")->setCurrentText(QStringLiteral("K"));
        tick(w, "hide");
        // Unticked directly, since tick can only switch on. This is what stores closehint as 0.
        child<QCheckBox>(w, "hint")->setChecked(false);
        tick(w, "enter");
        uitest::save_screenshot(w, "module_options.png");
        click(w, "ok");
    });
    EXPECT_EQ(host().run(options::code, 0, 0), 1);
    // One choice of hotkey is written under two keys, with # and with @, and both must agree.
    EXPECT_EQ(value("zhangsanConfig#hotkey"), "K");
    EXPECT_EQ(value("zhangsanConfig@hotkey"), "K");
    EXPECT_EQ(value("zhangsanConfig#closeset"), "1");
    EXPECT_EQ(value("zhangsanConfig#closehint"), "0");
    // The send key setting is stored under a name built from division and user code; choosing
    // enter gives 1.
    EXPECT_EQ(value("MeetingSetting_110000_zhangsan@sendtype"), "1");
    // Saved at once: the server holds the per-user keys.
    EXPECT_EQ(stored("zhangsanConfig#hotkey"), "K");
    EXPECT_EQ(stored("zhangsanConfig#closehint"), "0");
    EXPECT_TRUE(prompts.boxes().empty());
}

}  // namespace
