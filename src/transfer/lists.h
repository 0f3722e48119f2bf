// Plain requests that modules make of the work server: the three lists of fixed-size
// records, the friend-presence query, the string-list exchange, the keyed message, file
// information from another server and the three status requests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/qzmodule.h"
#include "wsclient/connection.h"
#include "wsclient/frame.h"
#include "wsclient/record.h"

namespace transfer {

// Services 62, 63, 64 and 68 work on the caller's connection and take no lock: the caller
// holds it. Given none, they use a connection of their own. Arrays are released with
// release_array (requests.h); each list returns false after showing a failure.
bool list_servers(wsclient::WorkConnection* conn, qz_server_entry** out, int32_t* count);
bool keyed_list(wsclient::WorkConnection* conn, int32_t key, qz_keyed_entry** out, int32_t* count);
bool list_query(wsclient::WorkConnection* conn, int32_t a, std::string_view text, int32_t b,
                int32_t c, int32_t d, qz_list_entry** out, int32_t* count);

// Where the presence query hands entries whose state is 1 (the main window sets those friends
// online). Called on the caller's thread; none installed means the entries are only read.
using PresenceHandler = std::function<void(const qz_presence_entry&)>;
void set_presence_handler(PresenceHandler handler);
// 0x50006: every entry is read into a record; online ones go to the handler.
bool presence_query(wsclient::WorkConnection* conn, std::string_view text, int32_t value);
// The presence answer's entries (the stream's reply after the request).
std::vector<qz_presence_entry> read_presence_entries(wsclient::FrameStream& s);

// 0x50020 over conn (none: one of its own). *out: count texts and a null entry, released
// with release_string_list.
bool string_list(wsclient::WorkConnection* conn, std::string_view a, std::string_view b,
                 const std::vector<std::string>& texts, char*** out, int32_t* count);
void release_string_list(char** texts);

// The keyed message: the code, then the pairs in key order. False after showing the
// server's reason.
bool keyed_message(wsclient::WorkConnection* conn, int32_t code,
                   const std::map<std::string, std::string>& pairs);

// What 0x50021 tells about a file on another server, in the answer's order.
struct ForeignFileInfo {
    int32_t value = 0;  // the request's
    std::string text;   // the request's
    std::string s1, s2, s3, s4;
    int32_t i1 = 0, i2 = 0;
    std::string s5, s6, s7;
};
// Opens a connection to server_id on the user's behalf and asks; nothing when that fails or
// the server refuses. Shows nothing.
std::optional<ForeignFileInfo> foreign_file_info(int32_t server_id, std::string_view text,
                                                 int32_t value);

// 0x5001C: the answer's result, -1 without one.
int32_t request_116(wsclient::WorkConnection* conn, std::string_view text, int32_t value);
// 0x5001E: the answer's result, -1 without one; a and b are set only when it is 1.
int32_t request_117(wsclient::WorkConnection* conn, int64_t* a, int64_t* b);
// 0x5001F on a connection of its own: false after showing the server's reason.
bool request_118();

}  // namespace transfer
