// Dialog 130: choose server and division, enter user and password, remember the password
// and log in automatically next time. The decisions are shell::LoginForm's.
#pragma once

#include <QDialog>
#include <functional>

#include "shell/login/login_form.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ui {

class LoginDialog : public QDialog {
  public:
    enum Control {
        server_label = 1073,
        server_list = 1007,
        division_label = 1074,
        division_list = 1008,
        user_label = 1076,
        user_edit = 1000,
        password_label = 1077,
        password_edit = 1001,
        other_system_box = 1079,
        remember_box = 1039,
        auto_login_box = 1040,
        server_settings = 1071,
        ok_button = 1,
        cancel_button = 2,
        drag_note = 1035,
    };

    LoginDialog(wsclient::ConfigStore& store, std::function<bool()> another_copy_open,
                shell::LoginForm::DirectoryFetch directory = {},
                shell::LoginForm::DivisionFetch divisions = {}, QWidget* parent = nullptr);

    shell::LoginForm& form() { return form_; }

    void accept() override;

  protected:
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    void show_form();
    void show_lists();
    void show_boxes();
    void password_edited(const QString& text);

    shell::LoginForm form_;
    std::function<bool()> another_copy_open_;
    QComboBox* servers_;
    QComboBox* divisions_;
    QLineEdit* user_;
    QLineEdit* password_;
    QCheckBox* other_system_;
    QCheckBox* remember_;
    QCheckBox* auto_login_;
    QLabel* note_;
    bool selection_before_edit_ = false;
};

}  // namespace ui
