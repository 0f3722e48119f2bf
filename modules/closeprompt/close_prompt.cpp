/*
 * Asks whether closing the window should quit the program or hide it in the system tray, and hands
 * the answer back through a record the caller owns. run reads the record to preselect a button,
 * shows the dialog modally and writes the choice back only if it was accepted. The dialog itself
 * never sees the record, only plain flags.
 */
#include "close_prompt.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "kit.h"
#include "line_dialog.h"

namespace closeprompt {

bool quit_first(const qz_close_prompt_record& record) {
    return record.choice != 1;
}

// The hint is the inverse of the checkbox: ticking it stores 0, leaving it clear stores 1.
void answer(qz_close_prompt_record& record, bool quit, bool dont_ask_again) {
    record.choice = quit ? 1 : 0;
    record.hint = dont_ask_again ? 0 : 1;
    record.result = 1;
}

ClosePromptDialog::ClosePromptDialog(bool quit_first, QWidget* parent) : QDialog(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QString::fromUtf8("您点击了关闭按钮，您想要："), this));
    // Both radio buttons share this parent, so Qt makes them exclusive and quit_ alone is enough
    // to read the choice.
    auto* hide = new QRadioButton(QString::fromUtf8("最小化到系统托盘，不退出程序"), this);
    hide->setObjectName(QStringLiteral("hide"));
    quit_ = new QRadioButton(QString::fromUtf8("退出程序"), this);
    quit_->setObjectName(QStringLiteral("quit"));
    (quit_first ? quit_ : hide)->setChecked(true);
    dont_ask_ = new QCheckBox(QString::fromUtf8("不再提示"), this);
    dont_ask_->setObjectName(QStringLiteral("dont_ask"));
    auto* buttons = qzkit::ok_cancel(this);
    layout->addWidget(hide);
    layout->addWidget(quit_);
    layout->addSpacing(6);
    layout->addWidget(dont_ask_);
    layout->addWidget(buttons);
    qzkit::finish_dialog(*this, "提示");
}

bool ClosePromptDialog::quit() const {
    return quit_->isChecked();
}

bool ClosePromptDialog::dont_ask_again() const {
    return dont_ask_->isChecked();
}

// Returns -1 for a null record, 0 if the dialog was dismissed, with the record untouched, and 1
// once the answer is stored.
int32_t run(intptr_t, intptr_t record) {
    if (!record) return -1;
    auto& r = *reinterpret_cast<qz_close_prompt_record*>(record);
    ClosePromptDialog dialog(quit_first(r));
    if (dialog.exec() != QDialog::Accepted) return 0;
    answer(r, dialog.quit(), dialog.dont_ask_again());
    return 1;
}

}  // namespace closeprompt
