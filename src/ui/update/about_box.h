// Dialog 100: the About box, with the database's and the client's versions.
#pragma once

#include <QDialog>

class QLabel;

namespace ui {

class AboutBox : public QDialog {
  public:
    enum Control { ok_button = 1, icon_control = 1050, version_text = 1051 };

    // Asks the server for its database version (the session must be open).
    explicit AboutBox(QWidget* parent = nullptr);

    QLabel* version_label() const { return version_; }

  private:
    QLabel* version_;
};

}  // namespace ui
