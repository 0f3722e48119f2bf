// Dialog units: window sizes in the Parts are given in units of the dialog font (a quarter of
// the average character width across, an eighth of the line height down).
#pragma once

#include <QFont>
#include <QSize>

namespace platform::qt {

QSize dialog_units(const QFont& font, int width_units, int height_units);

}  // namespace platform::qt
