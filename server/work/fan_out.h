// One question to several work servers at once, each over the kept server-to-server
// connections, answered within a time limit: a server that has not answered by then counts
// as unreachable, so one server cut off never holds up the answers of the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "server/work/relay.h"
#include "server/work/work_context.h"

namespace qzserver {

// The reply of each server of bodies (server id -> the question's body), or nothing for one
// that is unknown, unreachable, refused or too slow.
std::map<int32_t, std::optional<PeerReply>> ask_servers(
    const WorkPlace& place, Delivery kind, const std::map<int32_t, std::string>& bodies,
    std::chrono::milliseconds limit);

}  // namespace qzserver
