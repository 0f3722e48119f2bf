// Texts at the windows' edge: GBK from the core shown as Unicode, typed Unicode into GBK.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <string_view>

namespace ui {

// What a peer or the core sent, as plain text; bytes that do not convert show as marks.
QString shown(std::string_view gbk_text);

// A typed text in GBK; none after telling the person that it holds characters GBK cannot.
std::optional<std::string> typed(const QString& text);

}  // namespace ui
