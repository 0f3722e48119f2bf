// The close prompt (0x10000008): what closing the main window does, asked when the close hint
// is on. The record's input choice is the close setting (1 = hide); its output choice 1 quits.
#pragma once

#include <QDialog>

#include "qzmodule.h"

class QCheckBox;
class QRadioButton;

namespace closeprompt {

constexpr int32_t code = 0x10000008;

// Whether "quit" is offered first: the close setting given is not "hide".
bool quit_first(const qz_close_prompt_record& record);
// The person's answer: result 1, choice 1 to quit (else 0 to hide), hint 0 when not to ask.
void answer(qz_close_prompt_record& record, bool quit, bool dont_ask_again);

class ClosePromptDialog : public QDialog {
  public:
    explicit ClosePromptDialog(bool quit_first, QWidget* parent = nullptr);
    bool quit() const;
    bool dont_ask_again() const;

  private:
    QRadioButton* quit_;
    QCheckBox* dont_ask_;
};

// work(0, record): 1 when answered (the record then holds the answer), 0 when cancelled, -1
// without a record.
int32_t run(intptr_t a, intptr_t record);

}  // namespace closeprompt
