// The group manager (207): groups on the left ("全部好友" and every group), their friends in
// a ticked list on the right; renames groups, moves, re-remarks and deletes friends, and adds
// friends, all on the main window's own lists.
#pragma once

#include <QColor>
#include <QDialog>
#include <optional>
#include <vector>

#include "shell/main/friend_flows.h"

class QCheckBox;
class QLineEdit;
class QMenu;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace ui {

class GroupManagerDialog : public QDialog {
  public:
    enum Control {
        tree_groups = 1038,
        list_friends = 1036,
        check_all = 1043,
        edit_name = 1013,
        button_save = 1037,
        button_add_friends = 1039,
        button_close = 1040,
    };
    enum Command { cmd_profile = 32789, cmd_remark = 32785, cmd_delete = 32780 };

    // initial_group: the group to show first (none: "全部好友").
    GroupManagerDialog(shell::FriendBook& book, shell::ModuleCalls& modules,
                       std::optional<int32_t> initial_group, QWidget* parent = nullptr);

    // The friend list's grid lines.
    static QColor grid_colour() { return QColor(0xc0, 0xc0, 0xc0); }

    // Whether a friend or group was changed: the main window then rebuilds its tree.
    bool changed() const { return changed_; }

    QTreeWidget* groups_tree() const { return tree_; }
    QTreeWidget* friends_list() const { return list_; }
    // The group shown (none: every friend).
    std::optional<int32_t> shown_group() const { return shown_group_; }
    // Selects the row of a group (none: the root), as a click does.
    void select_group(std::optional<int32_t> id);
    // Ticks the rows of these friends (only), as the person does.
    void tick(const std::vector<const shell::Friend*>& friends);
    // The context menu of the selected rows (nullptr when no row is selected), as it opens.
    QMenu* friend_menu();
    // Runs a command of the menu: the three above or a move entry's number.
    void run_command(int command);
    bool save();
    void add_friends();

  private:
    void build_tree();
    void show_friends();
    void on_group_changed(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void update_save();
    void update_check_all();
    std::vector<shell::Friend*> ticked() const;
    std::vector<shell::Friend*> selected() const;
    void changed_now();
    static std::optional<int32_t> group_id_of(const QTreeWidgetItem* row);

    shell::FriendBook& book_;
    shell::ModuleCalls& modules_;
    QTreeWidget* tree_;
    QTreeWidget* list_;
    QCheckBox* all_;
    QLineEdit* name_;
    QPushButton* save_;
    QMenu* menu_ = nullptr;
    shell::MoveMenu move_menu_;
    std::optional<int32_t> shown_group_;
    QString shown_name_;
    bool changed_ = false;
    bool reselecting_ = false;
};

}  // namespace ui
