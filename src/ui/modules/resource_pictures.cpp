/*
 * Turns the resource module's bitmaps into Qt images and icons that own their pixels, fetching the
 * loader functions from the service slots on each call.
 */
#include "ui/modules/resource_pictures.h"

#include "shell/services.h"

namespace ui {

// Rows may be padded but not short: a width of 16 needs at least 64 bytes per line.
QImage image_of(const qz_bitmap* b) {
    if (!b || !b->pixels || b->width <= 0 || b->height <= 0 || b->bytes_per_line < b->width * 4)
        return {};
    // BGRA bytes with straight alpha are Qt's ARGB32 on a little-endian machine.
    return QImage(b->pixels, b->width, b->height, b->bytes_per_line, QImage::Format_ARGB32).copy();
}

QIcon resource_icon(uint16_t id) {
    QImage big = image_of(shell::service<qz_load_icon_fn>(QZ_SLOT_LOAD_ICON)(id));
    if (big.isNull()) return {};
    QIcon icon(QPixmap::fromImage(big));
    int32_t size = 0;
    const void* small = shell::service<qz_load_resource_fn>(QZ_SLOT_LOAD_RESOURCE)(
        id, QZ_RESOURCE_ICON_SMALL, &size);
    // The small picture is optional; unless the resource is exactly one qz_bitmap in size, the
    // icon keeps the big one alone.
    if (small && size == static_cast<int32_t>(sizeof(qz_bitmap)))
        icon.addPixmap(QPixmap::fromImage(image_of(static_cast<const qz_bitmap*>(small))));
    return icon;
}

}  // namespace ui
