// The user picker (0x10000003): people of any work server of the directory, browsed by server
// and division or found by name or code on every server at once, picked up to the record's
// capacity. The servers are asked in the background (searches.h).
#pragma once

#include <QDialog>
#include <map>
#include <vector>

#include "directory.h"
#include "qzmodule.h"
#include "searches.h"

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
// How a person reads in the list of picks: "name（code） division", then the server.
QString shown_name(const qzkit::PersonItem& person, const QString& server = {});

class UserPickerDialog : public QDialog {
  public:
    explicit UserPickerDialog(int32_t capacity, QWidget* parent = nullptr);
    // Drops what is still being asked; waits for nothing.
    ~UserPickerDialog() override;
    const Picks& picks() const { return picks_; }
    // Lists the users of a division of a server (what choosing it in the tree does).
    void show_division(int32_t server, const std::string& division);
    // Lists the users of every server whose name or code contains the search text; each
    // server's answer is added as it comes.
    void search();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void choose(QTreeWidgetItem* item);
    // A new scope: what is listed and what is still being asked for go.
    void new_scope();
    std::function<void(ServerAnswer)> deliver();
    void take(uint64_t generation, ServerAnswer answer);
    void show_status();
    QString server_label(int32_t server) const;
    void expand(QTreeWidgetItem* server_item);
    void add_selected();
    void remove_selected();
    void refresh_picks();

    qzkit::Directory directory_;
    std::map<int32_t, QString> server_names_;
    Picks picks_;
    std::vector<qzkit::PersonItem> shown_;
    // The scope listed now: answers of an older one are dropped.
    uint64_t generation_ = 0;
    Cancel cancel_;
    bool searching_ = false;  // the scope is a search, not a division
    int waiting_ = 0;         // servers of the scope that have not answered
    int failed_ = 0;
    QTreeWidget* tree_;
    QTreeWidget* people_;
    QListWidget* picked_;
    QLineEdit* search_;
    QLabel* count_;
    QLabel* status_;
};

// work(0, record): 1 when the person confirmed (count and entries written), 0 when cancelled,
// -1 for a missing record or one without room.
int32_t run(intptr_t a, intptr_t record);

}  // namespace userpicker
