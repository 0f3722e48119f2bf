/*
 * Shows a group's data in a dialog and lets its administrator store a new name and bulletin. run
 * reads the request into a Group, runs the dialog and copies stored data back into the same
 * request. The storing itself happens in accept while the dialog is still open, so a refusal or a
 * server failure leaves the typed text in place for another try. Other members get the same fields
 * read-only with just a close button.
 */
#include "group_edit.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit.h"
#include "line_dialog.h"

namespace groupedit {

std::optional<Group> read_request(const qz_group_edit_request& r) {
    if (r.mode != QZ_GROUP_EDIT_MODE) return std::nullopt;
    return Group{r.group_id, qzkit::field_text(r.name), qzkit::field_text(r.bulletin),
                 qzkit::field_text(r.ctime), r.role == 1};
}

QString refusal(const QString& name, const QString& bulletin) {
    // Trimmed first, so a name of spaces counts as empty; the bulletin is checked untrimmed. The
    // first reason found is returned, name before bulletin.
    if (name.trimmed().isEmpty()) return QString::fromUtf8("群组名称不能为空！");
    QString why = qzkit::text_refusal(name.trimmed(), max_name_bytes);
    if (why.isEmpty()) why = qzkit::text_refusal(bulletin, max_bulletin_bytes);
    return why;
}

QString failure_text(int32_t result) {
    if (result == 0) return {};
    if (result == -2) return QString::fromUtf8("连接服务器失败，请稍后重试！");
    // Also reached with -1, which accept passes when the host has no update slot.
    return QString::fromUtf8("修改群资料失败！");
}

void note_stored(qz_group_edit_request& r, const QString& name, const QString& bulletin) {
    // Trimmed as in accept, so the caller gets the name that was sent to the server.
    qzkit::put_field(r.name, qzkit::to_gbk(name.trimmed()).value_or(""));
    qzkit::put_field(r.bulletin, qzkit::to_gbk(bulletin).value_or(""));
    r.result = 1;
}

GroupEditDialog::GroupEditDialog(const Group& group, QWidget* parent)
    : QDialog(parent), group_(group) {
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    auto* number = new QLineEdit(QString::number(group.id), this);
    number->setReadOnly(true);
    number->setObjectName(QStringLiteral("group_id"));
    name_ = new QLineEdit(group.name, this);
    name_->setObjectName(QStringLiteral("name"));
    name_->setReadOnly(!group.administrator);
    auto* ctime = new QLineEdit(group.ctime, this);
    ctime->setReadOnly(true);
    ctime->setObjectName(QStringLiteral("ctime"));
    bulletin_ = new QPlainTextEdit(group.bulletin, this);
    bulletin_->setObjectName(QStringLiteral("bulletin"));
    bulletin_->setReadOnly(!group.administrator);
    bulletin_->setMinimumSize(320, 120);
    form->addRow(QString::fromUtf8("群号："), number);
    form->addRow(QString::fromUtf8("群组名称："), name_);
    form->addRow(QString::fromUtf8("创建时间："), ctime);
    form->addRow(QString::fromUtf8("群公告："), bulletin_);
    // labelForField returns a plain QWidget, so the label's text is read as a property. bulletin_
    // is of another type and is named separately.
    for (auto* e : {number, name_, ctime})
        e->setAccessibleName(form->labelForField(e)->property("text").toString());
    bulletin_->setAccessibleName(QString::fromUtf8("群公告"));
    layout->addLayout(form);
    if (group.administrator) {
        layout->addWidget(qzkit::ok_cancel(this));
    } else {
        auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
        close->button(QDialogButtonBox::Close)->setText(QString::fromUtf8("关闭"));
        close->button(QDialogButtonBox::Close)->setObjectName(QStringLiteral("cancel"));
        connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
        layout->addWidget(close);
    }
    qzkit::finish_dialog(*this, group.administrator ? "修改群资料" : "群资料");
}

QString GroupEditDialog::name() const {
    return name_->text();
}

QString GroupEditDialog::bulletin() const {
    return bulletin_->toPlainText();
}

void GroupEditDialog::accept() {
    if (!group_.administrator) return QDialog::reject();
    // An unchanged form closes as a cancel: nothing is sent, stored_ stays false and run returns
    // 0. The edited name is compared trimmed, so added outer spaces alone are no change.
    if (name().trimmed() == group_.name && bulletin() == group_.bulletin) return QDialog::reject();
    QString why = refusal(name(), bulletin());
    if (why.isEmpty()) {
        auto update = qzkit::slot<qz_update_group_fn>(QZ_SLOT_UPDATE_GROUP);
        const std::string n = qzkit::to_gbk(name().trimmed()).value_or("");
        const std::string b = qzkit::to_gbk(bulletin()).value_or("");
        why = failure_text(update ? update(group_.id, n.c_str(), b.c_str()) : -1);
    }
    if (!why.isEmpty()) {
        qzkit::say(this, why);
        return;
    }
    // Set only after the update returned 0; run reads it to tell a store from a cancel.
    stored_ = true;
    QDialog::accept();
}

int32_t run(intptr_t request, intptr_t) {
    if (!request) return -1;
    auto& r = *reinterpret_cast<qz_group_edit_request*>(request);
    auto group = read_request(r);
    if (!group) return -1;
    GroupEditDialog dialog(*group);
    dialog.exec();
    if (!dialog.stored()) return 0;
    // The dialog object still exists after exec, so its fields can be read here.
    note_stored(r, dialog.name(), dialog.bulletin());
    return 1;
}

}  // namespace groupedit
