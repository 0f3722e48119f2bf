// The two small dialogs of the friend groups: AddGroupDialog (172) asks for a new group's
// name, ChooseGroupDialog (173) for the group and remark of the users being added.
#pragma once

#include <QDialog>
#include <optional>
#include <string>

#include "shell/main/friend_flows.h"

class QComboBox;
class QLineEdit;

namespace ui {

class AddGroupDialog : public QDialog {
  public:
    enum Control { edit_name = 1012 };
    explicit AddGroupDialog(QWidget* parent = nullptr);
    // The typed name (GBK); none after telling that it cannot be stored.
    std::optional<std::string> name() const;
    void accept() override;

    // Asks for a name and adds the group (refused when the name is taken). Null when
    // cancelled or refused. hook runs before the dialog is shown (tests answer it there).
    static shell::FriendGroup* run(shell::FriendBook& book, QWidget* parent);
    static inline std::function<void(AddGroupDialog&)> hook;

  private:
    QLineEdit* edit_;
};

class ChooseGroupDialog : public QDialog {
  public:
    enum Control { combo_group = 1017, edit_remark = 1012, button_new_group = 1018 };
    // preselect: the group to offer first (none or not offered: the first row).
    ChooseGroupDialog(shell::FriendBook& book, int picked_count, std::optional<int32_t> preselect,
                      QWidget* parent = nullptr);
    void accept() override;
    shell::GroupChoice choice() const { return choice_; }
    bool groups_changed() const { return groups_changed_; }

    // The ChooseGroup of Add friends, as a modal dialog. hook runs before it is shown.
    static shell::ChooseGroup chooser(shell::FriendBook& book, std::optional<int32_t> preselect,
                                      QWidget* parent);
    static inline std::function<void(ChooseGroupDialog&)> hook;

  private:
    void fill(std::optional<int32_t> select);
    void new_group();

    shell::FriendBook& book_;
    QComboBox* combo_;
    QLineEdit* remark_;
    shell::GroupChoice choice_;
    bool groups_changed_ = false;
};

}  // namespace ui
