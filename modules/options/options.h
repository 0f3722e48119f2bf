// The options (0x10000009): hot key, what closing the main window does, whether to ask, and
// the chat windows' send key, kept as the per-user settings the main window reads back.
#pragma once

#include <QDialog>
#include <string>

#include "qzmodule.h"

class QCheckBox;
class QComboBox;
class QRadioButton;

namespace options {

constexpr int32_t code = 0x10000009;

struct Options {
    char hotkey = 'D';         // A to Z
    bool close_hides = true;   // else closing quits
    bool close_hint = true;    // ask on closing
    bool enter_sends = false;  // else Ctrl+Enter sends
    bool notify = true;        // desktop notifications for messages and files
};

// The settings keys of the session's user (user code, division from the configuration).
struct Keys {
    std::string hotkey, hotkey_local, close_set, close_hint, send_key, notify;
};
Keys keys(const std::string& user_code, const std::string& division);

// Reads the settings through slot 6; what is absent or unreadable takes its default.
Options read(const Keys& k);
// Writes every setting (slot 7) and saves them (slot 85).
void store(const Keys& k, const Options& o);

class OptionsDialog : public QDialog {
  public:
    explicit OptionsDialog(const Options& o, QWidget* parent = nullptr);
    Options chosen() const;

  private:
    QComboBox* hotkey_;
    QRadioButton* hide_;
    QCheckBox* hint_;
    QRadioButton* enter_;
    QCheckBox* notify_;
};

// work(0, 0): 1 when the person saved the options, 0 when cancelled.
int32_t run(intptr_t, intptr_t);

}  // namespace options
