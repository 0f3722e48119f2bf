// The profile viewer (0x10000005): who a friend or stranger is, as the person's server lists
// them, and a friend's remark to edit.
#pragma once

#include <QDialog>
#include <optional>

#include "directory.h"
#include "qzmodule.h"

class QLineEdit;

namespace profileviewer {

constexpr int32_t code = 0x10000005;
constexpr size_t max_remark_bytes = 49;  // what the caller's 50-byte fields bring back

struct Person {
    int32_t server_id = 0;
    std::string division;
    int32_t user_id = 0;
    QString remark;
    bool is_friend = false;
};
// Nothing when the numbers are not numbers.
std::optional<Person> read_input(const qz_profile_input& input);

// What the servers say about the person; texts empty where nothing is known.
struct Facts {
    QString server, division, user_code, user_name, organisation;
};
Facts look_up(const Person& person);

// Writes a changed remark and sets result 1; an unchanged one writes nothing (false).
bool store_remark(qz_profile_output& output, const Person& person, const QString& remark);

class ProfileDialog : public QDialog {
  public:
    ProfileDialog(const Person& person, const Facts& facts, QWidget* parent = nullptr);
    QString remark() const;
    void accept() override;

  private:
    QLineEdit* remark_;
};

// work(input, output): 1 when a new remark was written, 0 otherwise, -1 for a bad record.
int32_t run(intptr_t input, intptr_t output);

}  // namespace profileviewer
