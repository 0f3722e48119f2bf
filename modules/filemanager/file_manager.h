// The file manager (0x10000001): the user's received and sent files, fetched into a folder,
// deleted from the server, and the folder opened. One window, kept while the module is loaded.
#pragma once

#include <QWidget>
#include <vector>

#include "file_list.h"
#include "qzmodule.h"

class QLineEdit;
class QTabWidget;
class QTreeWidget;

namespace filemanager {

constexpr int32_t code = 0x10000001;

class FileManagerWindow : public QWidget {
  public:
    explicit FileManagerWindow(QWidget* parent = nullptr);
    void refresh();

  private:
    void fill(QTreeWidget* tree, const std::vector<FileRow>& rows);
    const FileRow* current() const;
    void fetch_current();
    void delete_current();
    void open_folder();

    QTabWidget* tabs_;
    QTreeWidget* received_;
    QTreeWidget* sent_;
    QLineEdit* folder_;
    std::vector<FileRow> received_rows_, sent_rows_;
};

// work(0, 0) opens the window (or raises it); work(request, 0) with mode 2 or 3 refreshes it
// when it is open. 0, or -1 for a request of another mode.
int32_t run(intptr_t request, intptr_t b);
// Closes the window (the module's end).
void close_window();

}  // namespace filemanager
