// The text editor (0x10000006): a friend's remark (mode 0) or a friend group's name (mode 1).
#pragma once

#include <QString>
#include <optional>

#include "qzmodule.h"

namespace texteditor {

constexpr int32_t code = 0x10000006;
// The longest text in GBK bytes: what the caller's 50-byte input can bring back next time.
constexpr size_t max_bytes = 49;

struct Request {
    QString text;
    int32_t mode = 0;  // 0 remark, 1 group name
};
// Nothing for a mode the editor does not know.
std::optional<Request> read_request(const qz_text_editor_input& input);
// Why text cannot be confirmed in mode, or empty when it can.
QString refusal(int32_t mode, const QString& text);
// Writes the confirmed text and sets the flag; only for a text refusal() lets through.
void confirm(qz_text_editor_output& output, const QString& text);

// work(input, output): 1 when the person confirmed (the output then holds the text), 0 when
// cancelled, -1 for a missing record or an unknown mode.
int32_t run(intptr_t input, intptr_t output);

}  // namespace texteditor
