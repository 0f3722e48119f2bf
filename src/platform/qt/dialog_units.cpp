#include "platform/qt/dialog_units.h"

#include <QFontMetrics>

namespace platform::qt {

QSize dialog_units(const QFont& font, int width_units, int height_units) {
    QFontMetrics m(font);
    // The average width of the Latin letters, as dialog units define it.
    int base_x = (m.horizontalAdvance(
                      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) +
                  26) /
                 52;
    int base_y = m.height();
    return {(width_units * base_x + 2) / 4, (height_units * base_y + 4) / 8};
}

}  // namespace platform::qt
