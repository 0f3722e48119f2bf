// The sync role: the directory of work servers. Anyone may read the list (the login dialog
// does); only a server that proves the deployment secret may register, and an id stays taken
// while the connection that registered it is open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "server/net/admission.h"

namespace qzserver {

struct SyncOptions {
    std::filesystem::path data;
    std::string host = "127.0.0.1";
    uint16_t port = 13000;
    // A registered server has proven itself; a client reading the list never does.
    ConnectionLimits connections = ConnectionLimits::proving();
};

// A registered server that sends nothing (not even its keep-alive) for this long is dropped.
constexpr int registration_timeout = 60;

int run_sync(const SyncOptions& options);

}  // namespace qzserver
