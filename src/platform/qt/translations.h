#pragma once

class QCoreApplication;
class QTranslator;

namespace platform::qt {

// Qt's own texts (the standard buttons of message boxes and dialogs, the text edits' menus) in
// Chinese, beside the client's texts. The translator installed (owned by app), or null when the
// translation is not on the machine; the texts then stay Qt's English ones.
QTranslator* install_chinese_translations(QCoreApplication& app);

}  // namespace platform::qt
