// The resource module (0x1000000E): its entry points and qzFindResource.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pictures.h"
#include "png.h"
#include "qzmodule.h"

namespace {

// The bitmaps point into the pixel vectors beside them, so those vectors must not be resized or
// replaced once the pointers are set.
struct Drawn {
    std::vector<uint8_t> pixels32, pixels16;
    qz_bitmap bitmap32{}, bitmap16{};
    std::string png;
};

// Everything is drawn once, at the first request, and kept while the module is loaded.
const std::map<uint16_t, std::unique_ptr<Drawn>>& drawn() {
    // Filled only inside call_once and not changed afterwards, so later readers need no lock.
    static std::map<uint16_t, std::unique_ptr<Drawn>> all;
    static std::once_flag once;
    std::call_once(once, [] {
        for (const auto& p : qzres::pictures()) {
            auto d = std::make_unique<Drawn>();
            qzres::Canvas big(32), small(16);
            p.draw(big);
            p.draw(small);
            d->pixels32 = big.pixels();
            d->pixels16 = small.pixels();
            // Set after the vectors have their final contents, because data() is stored here. The
            // third value is the bytes per row: 128 for 32 pixels, 64 for 16.
            d->bitmap32 = {32, 32, 32 * 4, 0, d->pixels32.data()};
            d->bitmap16 = {16, 16, 16 * 4, 0, d->pixels16.data()};
            d->png = qzres::png_of(d->pixels32, 32, 32);
            all.emplace(p.id, std::move(d));
        }
    });
    return all;
}

}  // namespace

QZ_MODULE_EXPORT void getDllInfo(void* record) {
    auto* info = static_cast<qz_module_info*>(record);
    info->code = 0x1000000E;
    info->version = 1;
    std::strcpy(info->name, "resources");
}

QZ_MODULE_EXPORT void initDll(qz_get_service_fn, intptr_t) {}

// Running it only makes sure it is loaded.
QZ_MODULE_EXPORT int32_t work(intptr_t, intptr_t) {
    return 0;
}

QZ_MODULE_EXPORT void destoryDll(void) {}

// The result points into the module's own storage, so the caller must not free it. The size is
// zeroed first, so an unknown number or type leaves 0 together with a null result.
QZ_MODULE_EXPORT const void* qzFindResource(uint16_t id, const char* type, int32_t* size_out) {
    if (size_out) *size_out = 0;
    if (!type) return nullptr;
    auto it = drawn().find(id);
    if (it == drawn().end()) return nullptr;
    const Drawn& d = *it->second;
    const void* p = nullptr;
    size_t size = 0;
    // Bitmap and icon share the 32-pixel record. The size reported is that of the qz_bitmap
    // record, not of the pixels it points to.
    if (!std::strcmp(type, QZ_RESOURCE_BITMAP) || !std::strcmp(type, QZ_RESOURCE_ICON)) {
        p = &d.bitmap32;
        size = sizeof d.bitmap32;
    } else if (!std::strcmp(type, QZ_RESOURCE_ICON_SMALL)) {
        p = &d.bitmap16;
        size = sizeof d.bitmap16;
    } else if (!std::strcmp(type, QZ_RESOURCE_PNG) && !d.png.empty()) {
        // Here pointer and size describe the encoded bytes themselves. A picture whose encoding
        // failed has an empty string and ends as a null result.
        p = d.png.data();
        size = d.png.size();
    }
    if (p && size_out) *size_out = static_cast<int32_t>(size);
    return p;
}
