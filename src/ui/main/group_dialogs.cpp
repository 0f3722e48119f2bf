#include "ui/main/group_dialogs.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/prompts.h"
#include "platform/text.h"
#include "ui/ui_text.h"

namespace ui {
namespace {

QDialogButtonBox* ok_cancel(QDialog* d) {
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, d);
    box->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
    box->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    box->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    box->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    QObject::connect(box, &QDialogButtonBox::accepted, d, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, d, &QDialog::reject);
    return box;
}

}  // namespace

AddGroupDialog::AddGroupDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("172"));
    setWindowTitle(QStringLiteral("添加分组"));
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(QStringLiteral("分组名称:"), this);
    edit_ = new QLineEdit(this);
    edit_->setObjectName(QString::number(edit_name));
    edit_->setMaxLength(128);
    label->setBuddy(edit_);
    row->addWidget(label);
    row->addWidget(edit_, 1);
    layout->addLayout(row);
    layout->addWidget(ok_cancel(this));
    resize(300, 100);
}

std::optional<std::string> AddGroupDialog::name() const {
    return typed(edit_->text());
}

void AddGroupDialog::accept() {
    if (edit_->text().isEmpty()) {
        platform::prompts().message_box({platform::gbk("请输入分组名称！"), platform::gbk("提示"),
                                         platform::Icon::information});
        edit_->setFocus();
        return;
    }
    if (!name()) {
        edit_->setFocus();
        return;
    }
    QDialog::accept();
}

shell::FriendGroup* AddGroupDialog::run(shell::FriendBook& book, QWidget* parent) {
    AddGroupDialog d(parent);
    if (hook) hook(d);
    if (d.exec() != QDialog::Accepted) return nullptr;
    return shell::add_group(book, *d.name());
}

ChooseGroupDialog::ChooseGroupDialog(shell::FriendBook& book, int picked_count,
                                     std::optional<int32_t> preselect, QWidget* parent)
    : QDialog(parent), book_(book) {
    setObjectName(QStringLiteral("173"));
    setWindowTitle(QStringLiteral("选择分组"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    auto* group_row = new QHBoxLayout;
    combo_ = new QComboBox(this);
    combo_->setObjectName(QString::number(combo_group));
    auto* add = new QPushButton(QStringLiteral("新建分组(&N)"), this);
    add->setObjectName(QString::number(button_new_group));
    group_row->addWidget(combo_, 1);
    group_row->addWidget(add);
    form->addRow(QStringLiteral("选择分组:"), group_row);
    remark_ = new QLineEdit(this);
    remark_->setObjectName(QString::number(edit_remark));
    // One remark cannot fit several people.
    remark_->setReadOnly(picked_count != 1);
    if (remark_->isReadOnly()) {
        // Looks as it is: nothing can be typed.
        QPalette p = remark_->palette();
        p.setColor(QPalette::Base, p.color(QPalette::Window));
        remark_->setPalette(p);
    }
    form->addRow(QStringLiteral("好友备注:"), remark_);
    layout->addLayout(form);
    layout->addWidget(ok_cancel(this));
    connect(add, &QPushButton::clicked, this, [this] { new_group(); });
    fill(preselect);
    resize(320, 120);
}

void ChooseGroupDialog::fill(std::optional<int32_t> select) {
    combo_->clear();
    for (const auto& g : book_.groups()) {
        if (g->id < 0) continue;
        combo_->addItem(shown(g->friend_group_name), g->id);
    }
    int at = select ? combo_->findData(*select) : -1;
    combo_->setCurrentIndex(at >= 0 ? at : (combo_->count() > 0 ? 0 : -1));
}

void ChooseGroupDialog::new_group() {
    if (shell::FriendGroup* g = AddGroupDialog::run(book_, this)) {
        groups_changed_ = true;
        fill(g->id);
    }
}

void ChooseGroupDialog::accept() {
    if (combo_->currentIndex() < 0) {
        shell::notice("请选择用户的的分组！");
        return;
    }
    std::optional<std::string> remark;
    if (remark_->isReadOnly())
        remark = std::string();
    else if (!(remark = typed(remark_->text())))
        return;
    choice_.group_id = combo_->currentData().toInt();
    choice_.remark = *remark;
    QDialog::accept();
}

shell::ChooseGroup ChooseGroupDialog::chooser(shell::FriendBook& book,
                                              std::optional<int32_t> preselect, QWidget* parent) {
    return [&book, preselect, parent](const std::vector<shell::PickedUser>& picked,
                                      bool& groups_changed) -> std::optional<shell::GroupChoice> {
        ChooseGroupDialog d(book, static_cast<int>(picked.size()), preselect, parent);
        if (hook) hook(d);
        bool ok = d.exec() == QDialog::Accepted;
        groups_changed = d.groups_changed();
        if (!ok) return std::nullopt;
        return d.choice();
    };
}

}  // namespace ui
