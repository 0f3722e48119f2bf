/*
 * Lets the user edit one line of text, a remark or a group name depending on the mode. run checks
 * the request, gives the dialog refusal as its test of the text, and calls confirm only after
 * acceptance, so a cancel leaves the output record untouched.
 */
#include "text_editor.h"

#include "kit.h"
#include "line_dialog.h"

namespace texteditor {

std::optional<Request> read_request(const qz_text_editor_input& input) {
    if (input.mode != 0 && input.mode != 1) return std::nullopt;
    return Request{qzkit::field_text(input.text), input.mode};
}

QString refusal(int32_t mode, const QString& text) {
    // Only a group name must not be blank; an empty remark goes on to the general check.
    if (mode == 1 && text.trimmed().isEmpty()) return QString::fromUtf8("分组名称不能为空！");
    return qzkit::text_refusal(text, max_bytes);
}

void confirm(qz_text_editor_output& output, const QString& text) {
    // A text without a GBK form would be stored as empty.
    qzkit::put_field(output.text, qzkit::to_gbk(text).value_or(""));
    output.confirmed = 1;
}

int32_t run(intptr_t input, intptr_t output) {
    if (!input || !output) return -1;
    auto request = read_request(*reinterpret_cast<const qz_text_editor_input*>(input));
    if (!request) return -1;
    const int32_t mode = request->mode;
    qzkit::LineDialog dialog(mode == 1 ? "修改分组名称" : "修改备注",
                             mode == 1 ? "分组名称：" : "备注名称：", request->text,
                             [mode](const QString& t) { return refusal(mode, t); });
    if (dialog.exec() != QDialog::Accepted) return 0;
    confirm(*reinterpret_cast<qz_text_editor_output*>(output), dialog.text());
    return 1;
}

}  // namespace texteditor
