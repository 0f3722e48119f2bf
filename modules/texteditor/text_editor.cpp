#include "text_editor.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit.h"

namespace texteditor {

std::optional<Request> read_request(const qz_text_editor_input& input) {
    if (input.mode != 0 && input.mode != 1) return std::nullopt;
    return Request{qzkit::field_text(input.text), input.mode};
}

QString refusal(int32_t mode, const QString& text) {
    if (mode == 1 && text.trimmed().isEmpty()) return QString::fromUtf8("分组名称不能为空！");
    return qzkit::text_refusal(text, max_bytes);
}

void confirm(qz_text_editor_output& output, const QString& text) {
    qzkit::put_field(output.text, qzkit::to_gbk(text).value_or(""));
    output.confirmed = 1;
}

TextEditorDialog::TextEditorDialog(const Request& request, QWidget* parent)
    : QDialog(parent), mode_(request.mode) {
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QString::fromUtf8(mode_ == 1 ? "分组名称：" : "备注名称："), this);
    edit_ = new QLineEdit(request.text, this);
    edit_->setObjectName(QStringLiteral("text"));
    edit_->setAccessibleName(label->text());
    edit_->setMinimumWidth(280);
    edit_->selectAll();
    label->setBuddy(edit_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QString::fromUtf8("确定"));
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("ok"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QString::fromUtf8("取消"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(label);
    layout->addWidget(edit_);
    layout->addWidget(buttons);
    qzkit::finish_dialog(*this, mode_ == 1 ? "修改分组名称" : "修改备注");
}

QString TextEditorDialog::text() const {
    return edit_->text();
}

void TextEditorDialog::accept() {
    const QString why = refusal(mode_, text());
    if (!why.isEmpty()) {
        qzkit::say(this, why);
        edit_->setFocus();
        return;
    }
    QDialog::accept();
}

int32_t run(intptr_t input, intptr_t output) {
    if (!input || !output) return -1;
    auto request = read_request(*reinterpret_cast<const qz_text_editor_input*>(input));
    if (!request) return -1;
    TextEditorDialog dialog(*request);
    if (dialog.exec() != QDialog::Accepted) return 0;
    confirm(*reinterpret_cast<qz_text_editor_output*>(output), dialog.text());
    return 1;
}

}  // namespace texteditor
