// Edit group data (0x10000010): a group's name, bulletin and creation time; its administrator
// changes the name and the bulletin, which go to the group server (slot 96).
#pragma once

#include <QDialog>
#include <optional>

#include "qzmodule.h"

class QLineEdit;
class QPlainTextEdit;

namespace groupedit {

constexpr int32_t code = 0x10000010;
constexpr size_t max_name_bytes = 51;  // what a new group's name may hold
constexpr size_t max_bulletin_bytes = sizeof(qz_group_edit_request::bulletin) - 1;

struct Group {
    int32_t id = 0;
    QString name, bulletin, ctime;
    bool administrator = false;
};
// Nothing for another mode.
std::optional<Group> read_request(const qz_group_edit_request& request);
// Why the edited data cannot be stored, or empty when it can.
QString refusal(const QString& name, const QString& bulletin);
// What slot 96's result says to the person; empty for 0 (stored).
QString failure_text(int32_t result);
// Writes the stored data back into the request with result 1.
void note_stored(qz_group_edit_request& request, const QString& name, const QString& bulletin);

class GroupEditDialog : public QDialog {
  public:
    explicit GroupEditDialog(const Group& group, QWidget* parent = nullptr);
    QString name() const;
    QString bulletin() const;
    // An administrator's OK stores the data first and stays open when that fails.
    void accept() override;
    bool stored() const { return stored_; }

  private:
    Group group_;
    QLineEdit* name_;
    QPlainTextEdit* bulletin_;
    bool stored_ = false;
};

// work(request, 0): 1 when new data was stored, 0 otherwise, -1 for a bad request.
int32_t run(intptr_t request, intptr_t b);

}  // namespace groupedit
