// `qzserver group`: the group server. Groups, members, messages and shared files in SQLite,
// signed requests over TCP, numbered notifications over UDP. A login names a user and
// carries no credential, so the user's own work server is asked (through the directory)
// whether that user has a live session from the same address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "server/net/admission.h"

namespace qzserver {

struct GroupOptions {
    std::filesystem::path data;
    std::string host = "127.0.0.1";
    std::string public_host;  // handed to clients; empty: see advertised_host
    uint16_t port = 13100;
    uint16_t udp_port = 13101;
    std::string directory;  // HOST:PORT
    std::filesystem::path directory_key;
    // A connection proves itself by a confirmed login or a request of a live session.
    ConnectionLimits connections = ConnectionLimits::proving();
};

// Writes group.db, the key pair and the client's key blob into data.
void init_group(const std::filesystem::path& data, int server_id);

int run_group(const GroupOptions& options);

}  // namespace qzserver
