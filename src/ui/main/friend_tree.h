// The friend page (236) and its tree (1008): a row per group, under it a row per friend.
// Rows carry their group or friend, and never outlive it: the window removes a friend's row
// before the record goes. A friend dropped on another group asks the window.
#pragma once

#include <QTreeWidget>
#include <functional>
#include <unordered_map>

#include "shell/main/friends.h"

namespace ui {

class FriendTree : public QTreeWidget {
  public:
    enum Image { image_offline = 0, image_online = 1, image_group = 2 };

    explicit FriendTree(QWidget* parent = nullptr);

    // Every row again from the lists.
    void build(const shell::FriendBook& book);
    QTreeWidgetItem* group_row(int32_t group_id) const;
    QTreeWidgetItem* friend_row(const shell::Friend* f) const;
    static shell::FriendGroup* group_of(const QTreeWidgetItem* row);
    static shell::Friend* friend_of(const QTreeWidgetItem* row);

    // A new row for f as the last child of its group's row (none when the group has none).
    QTreeWidgetItem* add_friend_row(shell::Friend* f);
    QTreeWidgetItem* add_group_row(shell::FriendGroup* g);
    void remove_friend_row(const shell::Friend* f);
    void update_friend_row(const shell::Friend* f);
    // Friend rows of one group: online first, then user name; group rows by id.
    void sort_group(int32_t group_id);
    // f's place changed (its state): its row moves to it in the sorted group, the others stay.
    void place_friend_row(const shell::Friend* f);
    void sort_groups();

    // A friend row dropped on another group's row: true when the window moved it.
    std::function<bool(shell::Friend*, int32_t group_id)> on_drop;
    // Enter on a friend row.
    std::function<void(shell::Friend*)> on_activate;

    static QIcon image(Image i);

  protected:
    void dropEvent(QDropEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

  private:
    int32_t drop_group(QDropEvent* e) const;
    void sort_rows(QTreeWidgetItem* group);

    // Every friend row by its record: a presence change must not search the whole tree.
    std::unordered_map<const shell::Friend*, QTreeWidgetItem*> friend_rows_;
};

class FriendPage : public QWidget {
  public:
    explicit FriendPage(QWidget* parent = nullptr);
    FriendTree* tree() const { return tree_; }

  private:
    FriendTree* tree_;
};

}  // namespace ui
