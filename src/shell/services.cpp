/*
 * Wraps the two configuration slots of the service table in std::string calls; a null answer from
 * the get slot becomes nullopt.
 */
#include "shell/services.h"

namespace shell {

std::optional<std::string> config_get(const std::string& key) {
    const char* v = service<qz_config_get_fn>(QZ_SLOT_CONFIG_GET)(key.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

void config_set(const std::string& key, const std::string& value) {
    service<qz_config_set_fn>(QZ_SLOT_CONFIG_SET)(key.c_str(), value.c_str());
}

}  // namespace shell
