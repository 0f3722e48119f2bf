/*
 * Loads Qt's Chinese catalogue from Qt's own translations directory and installs it on the
 * application, which owns the translator.
 */
#include "platform/qt/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace platform::qt {

QTranslator* install_chinese_translations(QCoreApplication& app) {
    auto* translator = new QTranslator(&app);
    // Tries names such as qtbase_zh_CN.qm, then shorter ones such as qtbase_zh.qm.
    if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                          QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return nullptr;
    }
    QCoreApplication::installTranslator(translator);
    return translator;
}

}  // namespace platform::qt
