// Calls between peers (work server to directory, work server to work server). Each call
// proves knowledge of the deployment secret with an HMAC over the handshake's two fresh
// halves, so a recorded call cannot be replayed; the reply carries a proof of its own.
//
// Request: int32 1, int16 sub-command, int32 caller id, string payload, string proof.
// Reply:   int32 status, string payload, string proof.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/net/wire.h"

namespace qzserver {

constexpr int16_t sub_register = 0x7001;  // work server -> directory
constexpr int16_t sub_confirm = 0x7002;   // work server -> the claimed user's work server
constexpr int16_t sub_identify = 0x7010;  // group server -> a user's work server: who is it
constexpr int32_t status_ok = 2;
constexpr int32_t status_refused = 0;
constexpr int32_t status_in_use = 0xF002;

// The deployment secret; refuses a file that others than its owner may read.
std::string load_deployment_key(const std::filesystem::path& file);

struct Halves {
    std::string client;  // 8 bytes the connecting side drew
    std::string server;  // 8 bytes the accepting side drew
    // Calls made on the connection before this one; both sides count them, and each proof
    // after the first covers the number, so no call can be replayed on a kept connection.
    uint32_t call = 0;
};

std::string request_proof(const std::string& key, int16_t sub, const Halves& h, int32_t caller,
                          const std::string& payload);
std::string reply_proof(const std::string& key, int16_t sub, const Halves& h, int32_t status,
                        const std::string& payload);

// Accepting side of the key handshake: one frame of exactly 8 bytes in, 8 random bytes out.
Halves accept_handshake(int socket, FrameReader& reader);
// Connecting side; nothing when the peer does not answer with exactly 8 bytes.
std::optional<Halves> offer_handshake(int socket);

struct PeerReply {
    int32_t status = 0;
    std::string payload;
};
// Sends one call on a connection that has done its handshake; nothing when the reply is
// missing, malformed or not proven.
std::optional<PeerReply> peer_call(int socket, const Halves& h, const std::string& key, int16_t sub,
                                   int32_t caller, const std::string& payload);

struct PeerRequest {
    int32_t caller = 0;
    std::string payload;
};
// Reads the rest of a call after its sub-command; nothing when the proof is wrong. A payload
// over max_payload ends the connection.
constexpr size_t peer_payload_limit = 4096;
std::optional<PeerRequest> read_peer_request(FrameReader& reader, const Halves& h,
                                             const std::string& key, int16_t sub,
                                             size_t max_payload = peer_payload_limit);
bool send_peer_reply(int socket, const Halves& h, const std::string& key, int16_t sub,
                     int32_t status, const std::string& payload);

// One work server as the directory lists it.
struct ServerEntry {
    int32_t id = 0;
    std::string name;  // GBK
    std::string ip;
    std::string text;  // GBK
    uint16_t port = 0;
    uint16_t port2 = 0;
};
void put_directory(Reply& r, const std::vector<ServerEntry>& servers);
// Asks a directory for its list (ListRequest); nothing when it cannot be read. Within a time
// limit, nothing either once it has passed.
std::optional<std::vector<ServerEntry>> fetch_directory(
    const std::string& host, uint16_t port, std::optional<std::chrono::milliseconds> within = {});
// Sends and receives on socket wait no longer than wait (a millisecond at least).
void wait_at_most(int socket, std::chrono::microseconds wait);

}  // namespace qzserver
