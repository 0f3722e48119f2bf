// The address book (an application of the applications page): every work server of the
// directory, the divisions each serves and their users, browsed or searched by name or code.
// One window, kept while the module is loaded.
#pragma once

#include <QWidget>
#include <vector>

#include "directory.h"
#include "qzmodule.h"

class QLabel;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

namespace addressbook {

constexpr int32_t code = 0x20000010;

// How a person's line reads: name, user code, division, server, whether logged in.
QStringList person_columns(const qzkit::PersonItem& person, const QString& server_name);

class AddressBookWindow : public QWidget {
  public:
    explicit AddressBookWindow(QWidget* parent = nullptr);
    // The users of a division of a server (what clicking it in the tree does).
    void show_division(int32_t server, const std::string& division);
    // The users of every server whose name or code contains the search text; all of them
    // for an empty text.
    void search();

  private:
    void expand(QTreeWidgetItem* server_item);
    void show_people(const std::vector<qzkit::PersonItem>& people, const QString& where);
    QString server_name(int32_t server) const;

    qzkit::Directory directory_;
    std::vector<qzkit::ServerItem> servers_;
    QLineEdit* search_;
    QTreeWidget* tree_;
    QTreeWidget* people_;
    QLabel* status_;
};

// work(entry, 0) opens the window (or raises it); always 0.
int32_t run(intptr_t a, intptr_t b);
void close_window();

}  // namespace addressbook
