#include "ui/login/login_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/prompts.h"
#include "platform/text.h"

namespace ui {
namespace {

QString q(std::string_view gbk_text) {
    return QString::fromStdString(platform::utf8_lossy(gbk_text));
}

template <class W>
W* numbered(W* w, int id) {
    w->setObjectName(QString::number(id));
    return w;
}

}  // namespace

LoginDialog::LoginDialog(wsclient::ConfigStore& store, std::function<bool()> another_copy_open,
                         shell::LoginForm::DirectoryFetch directory,
                         shell::LoginForm::DivisionFetch divisions, QWidget* parent)
    : QDialog(parent),
      form_(store, std::move(directory), std::move(divisions)),
      another_copy_open_(std::move(another_copy_open)) {
    setObjectName("130");
    setWindowTitle(QStringLiteral("登录"));

    auto* grid = new QGridLayout;
    auto* server_text = numbered(new QLabel(QStringLiteral("请选择服务器(&A):")), server_label);
    servers_ = numbered(new QComboBox, server_list);
    auto* division_text =
        numbered(new QLabel(QStringLiteral("请选择行政区划(&S):")), division_label);
    divisions_ = numbered(new QComboBox, division_list);
    auto* user_text = numbered(new QLabel(QStringLiteral("用户名(&N):")), user_label);
    user_ = numbered(new QLineEdit, user_edit);
    user_->setMaxLength(60);
    auto* password_text = numbered(new QLabel(QStringLiteral("用户密码(&P):")), password_label);
    password_ = numbered(new QLineEdit, password_edit);
    password_->setMaxLength(shell::LoginForm::max_password_chars);
    password_->setEchoMode(QLineEdit::Password);
    server_text->setBuddy(servers_);
    division_text->setBuddy(divisions_);
    user_text->setBuddy(user_);
    password_text->setBuddy(password_);
    for (QComboBox* c : {servers_, divisions_}) c->setMinimumContentsLength(18);

    grid->addWidget(server_text, 0, 0);
    grid->addWidget(servers_, 0, 1);
    grid->addWidget(division_text, 1, 0);
    grid->addWidget(divisions_, 1, 1);
    grid->addWidget(user_text, 2, 0);
    grid->addWidget(user_, 2, 1);
    grid->addWidget(password_text, 3, 0);
    grid->addWidget(password_, 3, 1);

    other_system_ = numbered(new QCheckBox(QStringLiteral("非平台用户")), other_system_box);
    remember_ = numbered(new QCheckBox(QStringLiteral("记住密码")), remember_box);
    auto_login_ = numbered(new QCheckBox(QStringLiteral("自动登录")), auto_login_box);
    auto* boxes = new QHBoxLayout;
    boxes->addWidget(other_system_);
    boxes->addStretch();
    boxes->addWidget(remember_);
    boxes->addWidget(auto_login_);

    auto* settings = numbered(new QPushButton(QStringLiteral("服务器设置")), server_settings);
    settings->hide();
    auto* ok = numbered(new QPushButton(QStringLiteral("登录(&L)")), ok_button);
    ok->setDefault(true);
    auto* cancel = numbered(new QPushButton(QStringLiteral("取消(&C)")), cancel_button);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(settings);
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);

    note_ = numbered(new QLabel(QStringLiteral(
                         "　　由于当前系统的权限策略限制，拖放到本系统的操作可能无法正常使用，"
                         "复制/粘贴功能不受影响！")),
                     drag_note);
    note_->setWordWrap(true);
    QFont note_font(QStringLiteral("宋体"), 10);
    note_->setFont(note_font);
    note_->setStyleSheet(QStringLiteral("color: red"));
    // The note belongs to the longer form only, which no system here asks for.
    note_->hide();

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(boxes);
    layout->addLayout(buttons);
    layout->addWidget(note_);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(ok, &QPushButton::clicked, this, &LoginDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &LoginDialog::reject);
    connect(servers_, &QComboBox::activated, this, [this](int row) {
        bool open;
        {
            platform::BusyCursor busy;
            open = form_.choose_server(row);
        }
        show_lists();
        if (open) QTimer::singleShot(0, servers_, [this] { servers_->showPopup(); });
    });
    connect(divisions_, &QComboBox::activated, this, [this](int row) {
        bool open;
        {
            platform::BusyCursor busy;
            open = form_.choose_division(row);
        }
        show_lists();
        if (open) QTimer::singleShot(0, divisions_, [this] { divisions_->showPopup(); });
    });
    connect(auto_login_, &QCheckBox::clicked, this, [this](bool on) {
        form_.set_auto_login(on);
        show_boxes();
    });
    connect(remember_, &QCheckBox::clicked, this, [this](bool on) {
        form_.set_remember_password(on);
        show_boxes();
    });
    connect(other_system_, &QCheckBox::clicked, this,
            [this](bool on) { form_.set_other_system_user(on); });
    connect(password_, &QLineEdit::textEdited, this, &LoginDialog::password_edited);
    password_->installEventFilter(this);
}

void LoginDialog::showEvent(QShowEvent* e) {
    form_.open(another_copy_open_ && another_copy_open_());
    show_form();
    QDialog::showEvent(e);
}

void LoginDialog::show_form() {
    show_lists();
    other_system_->setVisible(form_.show_other_system_box);
    user_->setText(q(form_.user_text));
    password_->setText(q(form_.password_text));
    show_boxes();
    other_system_->setChecked(form_.other_system_user);
    if (form_.focus_password)
        password_->setFocus();
    else
        user_->setFocus();
}

void LoginDialog::show_lists() {
    auto fill = [](QComboBox* c, const std::vector<shell::ListItem>& items, int row) {
        QSignalBlocker block(c);
        c->clear();
        for (const auto& item : items) c->addItem(q(item.text), item.data);
        c->setCurrentIndex(row);
    };
    fill(servers_, form_.servers, form_.server_row);
    fill(divisions_, form_.divisions, form_.division_row);
}

void LoginDialog::show_boxes() {
    remember_->setChecked(form_.remember_password);
    auto_login_->setChecked(form_.auto_login);
}

bool LoginDialog::eventFilter(QObject* watched, QEvent* e) {
    // The first change of the password replaces it; whether text was selected before the
    // key counts, and textEdited comes after the selection is gone.
    if (watched == password_ &&
        (e->type() == QEvent::KeyPress || e->type() == QEvent::InputMethod ||
         e->type() == QEvent::ShortcutOverride))
        selection_before_edit_ = password_->hasSelectedText();
    return QDialog::eventFilter(watched, e);
}

void LoginDialog::password_edited(const QString& text) {
    int keep = form_.first_password_change(static_cast<int>(text.size()), selection_before_edit_);
    if (keep < 0) return;
    QSignalBlocker block(password_);
    password_->setText(text.right(keep));
    password_->setCursorPosition(std::min<int>(1, password_->text().size()));
}

void LoginDialog::accept() {
    try {
        form_.set_user_text(platform::gbk(user_->text().toStdString()));
        form_.set_password_text(platform::gbk(password_->text().toStdString()));
    } catch (const platform::TextError&) {
        platform::prompts().message_box({platform::gbk("用户名或密码中有无法使用的字符！"),
                                         platform::gbk("提示"), platform::Icon::warning,
                                         platform::Buttons::ok, platform::Answer::ok});
        return;
    }
    form_.server_row = servers_->currentIndex();
    form_.division_row = divisions_->currentIndex();
    auto outcome = form_.accept();
    if (!outcome.message.empty())
        platform::prompts().message_box(
            {outcome.message, platform::gbk("提示"),
             outcome.accepted ? platform::Icon::warning : platform::Icon::information,
             platform::Buttons::ok, platform::Answer::ok});
    if (outcome.accepted) {
        QDialog::accept();
        return;
    }
    switch (outcome.focus) {
        case shell::LoginForm::Field::server:
            servers_->setFocus();
            break;
        case shell::LoginForm::Field::division:
            divisions_->setFocus();
            break;
        case shell::LoginForm::Field::user:
            user_->setFocus();
            break;
        case shell::LoginForm::Field::password:
            password_->setFocus();
            break;
        case shell::LoginForm::Field::none:
            break;
    }
}

}  // namespace ui
