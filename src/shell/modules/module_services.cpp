// Slots 8 and 90 to 92: module runs and the resource module's pictures on the current host.
#include "platform/library.h"
#include "shell/modules/module_host.h"
#include "wsclient/errors.h"
#include "wsclient/services.h"

namespace shell {
namespace {

int32_t run_module(int32_t code, intptr_t a, intptr_t b) {
    ModuleHost* host = module_host();
    if (!host) {
        wsclient::show(wsclient::QZException(wsclient::err_unknown_module));
        return -1;
    }
    return host->run(code, a, b);
}

// The resource module's one export, after running it (which loads it when needed).
qz_find_resource_fn resource_finder() {
    ModuleHost* host = module_host();
    const LoadedModule* m = host ? host->resource_module() : nullptr;
    if (!m) return nullptr;
    return reinterpret_cast<qz_find_resource_fn>(m->library->symbol(QZ_RESOURCE_EXPORT));
}

const qz_bitmap* picture(uint16_t id, const char* type) {
    auto find = resource_finder();
    if (!find) return nullptr;
    int32_t size = 0;
    const void* p = find(id, type, &size);
    if (!p || size != static_cast<int32_t>(sizeof(qz_bitmap))) return nullptr;
    return static_cast<const qz_bitmap*>(p);
}

const qz_bitmap* load_bitmap(uint16_t id) {
    return picture(id, QZ_RESOURCE_BITMAP);
}

const qz_bitmap* load_icon(uint16_t id) {
    return picture(id, QZ_RESOURCE_ICON);
}

const void* load_resource(uint16_t id, const char* type, int32_t* size_out) {
    int32_t size = 0;
    auto find = type ? resource_finder() : nullptr;
    const void* p = find ? find(id, type, &size) : nullptr;
    if (!p || size <= 0) {
        p = nullptr;
        size = 0;
    }
    if (size_out) *size_out = size;
    return p;
}

}  // namespace

void install_module_services() {
    wsclient::install_service<QZ_SLOT_RUN_MODULE>(run_module);
    wsclient::install_service<QZ_SLOT_LOAD_BITMAP>(load_bitmap);
    wsclient::install_service<QZ_SLOT_LOAD_ICON>(load_icon);
    wsclient::install_service<QZ_SLOT_LOAD_RESOURCE>(load_resource);
}

}  // namespace shell
