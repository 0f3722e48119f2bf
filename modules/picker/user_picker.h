// The user picker (0x10000003): people of any work server of the directory, browsed by server
// and division or found by name or code, picked up to the record's capacity.
#pragma once

#include <QDialog>
#include <vector>

#include "directory.h"
#include "qzmodule.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace userpicker {

constexpr int32_t code = 0x10000003;
constexpr int32_t room = 256;  // entries the record holds

// The people picked so far, each once, never more than the capacity.
class Picks {
  public:
    explicit Picks(int32_t capacity);
    // False when the person is already picked or the capacity is reached.
    bool add(const qzkit::PersonItem& person);
    void remove(size_t index);
    bool full() const { return static_cast<int32_t>(people_.size()) >= capacity_; }
    int32_t capacity() const { return capacity_; }
    const std::vector<qzkit::PersonItem>& people() const { return people_; }

  private:
    int32_t capacity_;
    std::vector<qzkit::PersonItem> people_;
};

// The capacity the record asks for, kept to what it holds; 0 when it holds nobody.
int32_t capacity_of(const qz_user_picker_record& record);
// Writes the picks as the confirmed answer: count, every field of each entry, result 1.
void write_picks(qz_user_picker_record& record, const Picks& picks);
// How a person reads in the lists: "name（code） division".
QString shown_name(const qzkit::PersonItem& person);

class UserPickerDialog : public QDialog {
  public:
    explicit UserPickerDialog(int32_t capacity, QWidget* parent = nullptr);
    const Picks& picks() const { return picks_; }
    // Shows the users of a division of a server (what clicking it in the tree does).
    void show_division(int32_t server, const std::string& division);
    // Shows the users of the chosen server whose name or code contains the search text.
    void search();

  private:
    void expand(QTreeWidgetItem* server_item);
    void show_people(std::vector<qzkit::PersonItem> people);
    void add_selected();
    void remove_selected();
    void refresh_picks();

    qzkit::Directory directory_;
    Picks picks_;
    std::vector<qzkit::PersonItem> shown_;
    QTreeWidget* tree_;
    QListWidget* people_;
    QListWidget* picked_;
    QLineEdit* search_;
    QLabel* count_;
};

// work(0, record): 1 when the person confirmed (count and entries written), 0 when cancelled,
// -1 for a missing record or one without room.
int32_t run(intptr_t a, intptr_t record);

}  // namespace userpicker
