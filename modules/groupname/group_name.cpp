/*
 * Asks for a group name in a line dialog and stores it, trimmed and as GBK, in the caller's
 * record. The dialog gets refusal() as its check, and confirm() runs only once the dialog is
 * accepted.
 */
#include "group_name.h"

#include "kit.h"
#include "line_dialog.h"

namespace groupname {

QString refusal(const QString& name) {
    if (name.trimmed().isEmpty()) return QString::fromUtf8("群组名称不能为空！");
    return qzkit::text_refusal(name.trimmed(), max_bytes);
}

void confirm(qz_group_name_record& record, const QString& name) {
    // Trimmed exactly as in refusal(), so the bytes stored are the ones whose length was checked.
    qzkit::put_field(record.name, qzkit::to_gbk(name.trimmed()).value_or(""));
    record.confirmed = 1;
}

int32_t run(intptr_t, intptr_t record) {
    if (!record) return -1;
    auto& r = *reinterpret_cast<qz_group_name_record*>(record);
    qzkit::LineDialog dialog("新建群组", "请输入新群组的名称：", qzkit::field_text(r.name),
                             refusal);
    if (dialog.exec() != QDialog::Accepted) return 0;
    confirm(r, dialog.text());
    return 1;
}

}  // namespace groupname
