// The two lists the login dialog offers: the work servers the server directory knows, and
// the divisions a work server serves. Both come from the list request of session control,
// sent after the key handshake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wsclient/frame.h"

namespace wsclient {

struct DirectoryEntry {
    int32_t server_id = 0;
    std::string name;
    std::string ip;
    std::string text;
    uint16_t port = 0;  // int16 on the wire, read unsigned
    uint16_t port2 = 0;
    bool operator==(const DirectoryEntry&) const = default;
};

struct DivisionEntry {
    std::string code;
    std::string name;
    bool operator==(const DivisionEntry&) const = default;
};

// Sends the list request (no fields) as one frame.
void send_list_request(int socket);

// The directory's reply: int32 count, then count records. A negative count is application
// error 1; a reply that ends early is the stream's error.
std::vector<DirectoryEntry> read_directory_list(FrameStream& in);
// A work server's reply: entries introduced by a byte 1, ended by any other byte.
std::vector<DivisionEntry> read_division_list(FrameStream& in);
// The same from one whole body (a short body throws -1 "IMsgBase err").
std::vector<DirectoryEntry> read_directory_list(BodyReader& in);
std::vector<DivisionEntry> read_division_list(BodyReader& in);

// A reply frame of the lists may be this long.
constexpr int32_t list_reply_capacity = 65536;

// Connect, handshake, list request, reply. Failures throw QZException (connect: 2).
std::vector<DirectoryEntry> fetch_directory(const std::string& ip, uint16_t port);
std::vector<DivisionEntry> fetch_divisions(const std::string& ip, uint16_t port);

}  // namespace wsclient
