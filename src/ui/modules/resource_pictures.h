// Pictures of the resource module (slots 90 to 92) as Qt sees them. The module keeps its
// pictures only while it is loaded, so these are copies.
#pragma once

#include <QIcon>
#include <QImage>
#include <cstdint>

#include "sdk/qzmodule.h"

namespace ui {

// A copy of bitmap (null: a null image).
QImage image_of(const qz_bitmap* bitmap);

// Icon id at 32 and 16 pixels; a null icon when the resource module has none.
QIcon resource_icon(uint16_t id);

}  // namespace ui
