/*
 * Builds a dialog with a caption, a label and one text field, and keeps it open until the text
 * passes the caller's check. The OK button's signal reaches LineDialog::accept, because a
 * connection to the virtual QDialog::accept runs the override. ok_cancel stands apart from the
 * class so that other dialogs can use the same pair of buttons.
 */
#include "line_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit.h"

namespace qzkit {

QDialogButtonBox* ok_cancel(QDialog* dialog) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QString::fromUtf8("确定"));
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("ok"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QString::fromUtf8("取消"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancel"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

LineDialog::LineDialog(const char* utf8_caption, const char* utf8_label, const QString& text,
                       std::function<QString(const QString&)> check, QWidget* parent)
    : QDialog(parent), check_(std::move(check)) {
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QString::fromUtf8(utf8_label), this);
    edit_ = new QLineEdit(text, this);
    edit_->setObjectName(QStringLiteral("text"));
    edit_->setAccessibleName(label->text());
    edit_->setMinimumWidth(280);
    // With the initial text selected, typing replaces it at once.
    edit_->selectAll();
    label->setBuddy(edit_);
    layout->addWidget(label);
    layout->addWidget(edit_);
    layout->addWidget(ok_cancel(this));
    finish_dialog(*this, utf8_caption);
}

QString LineDialog::text() const {
    return edit_->text();
}

void LineDialog::accept() {
    // Calling an empty std::function would throw, so a dialog without a check accepts any text.
    const QString why = check_ ? check_(text()) : QString();
    if (!why.isEmpty()) {
        say(this, why);
        edit_->setFocus();
        // Returning before QDialog::accept keeps the dialog open with the typed text intact.
        return;
    }
    QDialog::accept();
}

}  // namespace qzkit
