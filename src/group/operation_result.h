// What every group operation does with its exchange: the failure values, numbers as the
// server's texts, and the "result" of a reply.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "group/requests.h"
#include "qzrt/errors.h"

namespace group {

// -2 for a time-out anywhere in the exchange, -1 for anything else.
template <class F>
int guarded(F&& f) {
    try {
        return f();
    } catch (const qzrt::timeout_error&) {
        return -2;
    } catch (const std::exception&) {
        return -1;
    }
}

inline std::string dec(int v) {
    return std::to_string(v);
}

inline int result_of(const qzrt::CVectorData& reply) {
    qzrt::CMapData map;
    mkMapData(reply, map);
    return qzrt::convert<int>(map.at("result"));
}

inline int change(std::int32_t code, const qzrt::CMapData& request) {
    return guarded([&] { return result_of(*map_request(code, request)); });
}

}  // namespace group
