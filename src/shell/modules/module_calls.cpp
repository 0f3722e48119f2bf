#include "shell/modules/module_calls.h"

#include "shell/modules/module_host.h"
#include "shell/services.h"

namespace shell {

int32_t HostModuleCalls::run(int32_t code, intptr_t a, intptr_t b) {
    return service<qz_run_module_fn>(QZ_SLOT_RUN_MODULE)(code, a, b);
}

bool HostModuleCalls::find_loaded(int32_t code) {
    ModuleHost* host = module_host();
    return host && host->find_loaded(code);
}

bool HostModuleCalls::all_can_quit() {
    ModuleHost* host = module_host();
    return !host || host->all_can_quit();
}

void HostModuleCalls::stop_all() {
    if (ModuleHost* host = module_host()) host->stop_all();
}

}  // namespace shell
