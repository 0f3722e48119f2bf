// What the folder upload and download both speak: their request codes, the status codes,
// status frames, and the block size the server grants.
#pragma once

#include <cstdint>
#include <string>

#include "wsclient/errors.h"
#include "wsclient/frame.h"

namespace transfer::folder_exchange {

inline constexpr int32_t code_upload = 0x23001, code_download = 0x23002;

using enum wsclient::TransferStatus;

// Throws the status with its text.
[[noreturn]] void fail_status(int32_t status);

void send_int32(int socket, int32_t v);
// A status frame; application error 2 when none arrives.
int32_t receive_status(int socket);
// After a request: the server's grant (any other status fails) and the block size it names.
int32_t granted_block(int socket, int32_t granted);
// The status that opens the stream's next frame.
int32_t stream_status(wsclient::FrameStream& s);

// A native path as the server's text.
std::string wire_text(const std::string& native);
std::string strip_one_slash(std::string p);

}  // namespace transfer::folder_exchange
