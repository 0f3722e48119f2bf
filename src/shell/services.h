// Calling the service table by number, as a function module does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sdk/qzmodule.h"
#include "wsclient/services.h"

namespace shell {

template <class Fn>
Fn service(int n) {
    return reinterpret_cast<Fn>(wsclient::get_service(n));
}

// Slot 6 (none when absent) and slot 7.
std::optional<std::string> config_get(const std::string& key);
void config_set(const std::string& key, const std::string& value);

}  // namespace shell
