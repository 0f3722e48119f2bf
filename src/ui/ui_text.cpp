/*
 * Converts between GBK byte strings and QString; typed text that GBK cannot hold brings up a
 * warning here, so a caller that gets no value need not show another.
 */
#include "ui/ui_text.h"

#include "platform/prompts.h"
#include "platform/text.h"

namespace ui {

QString shown(std::string_view gbk_text) {
    return QString::fromStdString(platform::utf8_lossy(gbk_text));
}

std::optional<std::string> typed(const QString& text) {
    try {
        return platform::gbk(text.toStdString());
    } catch (const platform::TextError&) {
        platform::prompts().message_box({platform::gbk("输入的文字中有无法使用的字符！"),
                                         platform::gbk("提示"), platform::Icon::warning});
        return std::nullopt;
    }
}

}  // namespace ui
