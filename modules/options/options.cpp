/*
 * Lets the user change the client's settings, which live as texts in the host's configuration.
 * run() builds the key names for the current user, read() turns the stored values into Options,
 * and the dialog shows them. After OK, chosen() reads the widgets back and store() writes every
 * value, changed or not. read() and store() must agree on the text that stands for each choice.
 */
#include "options.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>

#include "kit.h"
#include "line_dialog.h"

namespace options {

namespace {

QRadioButton* radio(QWidget* parent, const char* utf8, const char* name) {
    auto* r = new QRadioButton(QString::fromUtf8(utf8), parent);
    r->setObjectName(QString::fromUtf8(name));
    return r;
}

}  // namespace

// The values are positional, so their order matters. The send key depends on the division too:
// user "u1" in division "d2" gets "MeetingSetting_d2_u1@sendtype".
Keys keys(const std::string& user_code, const std::string& division) {
    return {user_code + QZ_OPTION_HOTKEY,
            user_code + "Config@hotkey",
            user_code + QZ_OPTION_CLOSE_SET,
            user_code + QZ_OPTION_CLOSE_HINT,
            "MeetingSetting_" + division + "_" + user_code + "@sendtype",
            user_code + QZ_OPTION_NOTIFY};
}

Options read(const Keys& k) {
    Options o;
    const std::string hotkey = qzkit::config(k.hotkey, "D");
    // Only a single letter is taken, and "d" becomes 'D'; a text such as "F5" leaves the default
    // of Options. The casts are needed because isalpha and toupper are undefined for negative char
    // values.
    if (hotkey.size() == 1 && std::isalpha(static_cast<unsigned char>(hotkey[0])))
        o.hotkey = static_cast<char>(std::toupper(static_cast<unsigned char>(hotkey[0])));
    o.close_hides = qzkit::config(k.close_set, "1") != "0";
    o.close_hint = qzkit::config(k.close_hint, "1") != "0";
    // Here only "1" turns the option on, and an unset key means Ctrl+Enter; for the yes/no options
    // around it, everything but "0" counts as on.
    o.enter_sends = qzkit::config(k.send_key, "2") == "1";
    o.notify = qzkit::config(k.notify, "1") != "0";
    return o;
}

void store(const Keys& k, const Options& o) {
    const std::string letter(1, o.hotkey);
    qzkit::set_config(k.hotkey, letter);
    // The same letter goes under both keys, though read() looks only at the first.
    qzkit::set_config(k.hotkey_local, letter);
    qzkit::set_config(k.close_set, o.close_hides ? "1" : "0");
    qzkit::set_config(k.close_hint, o.close_hint ? "1" : "0");
    qzkit::set_config(k.send_key, o.enter_sends ? "1" : "2");
    qzkit::set_config(k.notify, o.notify ? "1" : "0");
    // One save after all values are set; without the slot they stay set but no save is asked for.
    if (auto save = qzkit::slot<qz_config_save_fn>(QZ_SLOT_CONFIG_SAVE)) save();
}

OptionsDialog::OptionsDialog(const Options& o, QWidget* parent) : QDialog(parent) {
    auto* layout = new QVBoxLayout(this);

    auto* keys_box = new QGroupBox(QString::fromUtf8("热键"), this);
    auto* keys_row = new QHBoxLayout(keys_box);
    keys_row->addWidget(new QLabel(QString::fromUtf8("显示/隐藏主窗口：Ctrl+Alt+"), keys_box));
    hotkey_ = new QComboBox(keys_box);
    hotkey_->setObjectName(QStringLiteral("hotkey"));
    hotkey_->setAccessibleName(QString::fromUtf8("热键字母"));
    for (char c = 'A'; c <= 'Z'; ++c) hotkey_->addItem(QString(QChar(c)));
    // The index is the letter's distance from 'A', so 'D' selects 3. This needs an upper-case
    // letter and the items in order from A to Z; chosen() does the reverse.
    hotkey_->setCurrentIndex(o.hotkey - 'A');
    keys_row->addWidget(hotkey_);
    keys_row->addStretch();

    auto* close_box = new QGroupBox(QString::fromUtf8("关闭主窗口时"), this);
    auto* close_col = new QVBoxLayout(close_box);
    // Radio buttons exclude each other within one parent, so giving each pair its own box keeps
    // the two choices apart. The second button of a pair needs no member, its state being the
    // opposite of the first.
    hide_ = radio(close_box, "最小化到系统托盘，不退出程序", "hide");
    auto* quit = radio(close_box, "退出程序", "quit");
    (o.close_hides ? hide_ : quit)->setChecked(true);
    hint_ = new QCheckBox(QString::fromUtf8("关闭时询问我"), close_box);
    hint_->setObjectName(QStringLiteral("hint"));
    hint_->setChecked(o.close_hint);
    close_col->addWidget(hide_);
    close_col->addWidget(quit);
    close_col->addWidget(hint_);

    auto* send_box = new QGroupBox(QString::fromUtf8("发送消息"), this);
    auto* send_col = new QVBoxLayout(send_box);
    enter_ = radio(send_box, "按 Enter 键发送消息", "enter");
    auto* ctrl_enter = radio(send_box, "按 Ctrl+Enter 键发送消息", "ctrl_enter");
    (o.enter_sends ? enter_ : ctrl_enter)->setChecked(true);
    send_col->addWidget(enter_);
    send_col->addWidget(ctrl_enter);
    notify_ = new QCheckBox(QString::fromUtf8("收到消息和文件时显示桌面通知"), send_box);
    notify_->setObjectName(QStringLiteral("notify"));
    notify_->setChecked(o.notify);
    send_col->addWidget(notify_);

    auto* buttons = qzkit::ok_cancel(this);

    layout->addWidget(keys_box);
    layout->addWidget(close_box);
    layout->addWidget(send_box);
    layout->addWidget(buttons);
    qzkit::finish_dialog(*this, "系统设置");
}

Options OptionsDialog::chosen() const {
    Options o;
    // A box with no selection reports -1, which max() turns into 'A'.
    o.hotkey = static_cast<char>('A' + std::max(0, hotkey_->currentIndex()));
    o.close_hides = hide_->isChecked();
    o.close_hint = hint_->isChecked();
    o.enter_sends = enter_->isChecked();
    o.notify = notify_->isChecked();
    return o;
}

int32_t run(intptr_t, intptr_t) {
    const Keys k = keys(qzkit::own_user_code(), qzkit::config("division"));
    OptionsDialog dialog(read(k));
    // Cancelling returns before store(), so the configuration stays as it was.
    if (dialog.exec() != QDialog::Accepted) return 0;
    store(k, dialog.chosen());
    return 1;
}

}  // namespace options
