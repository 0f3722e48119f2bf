// What every transfer does around its exchange: the connection in use (the caller's or one
// of its own), whole frames sent with failure detection, and the answers' code and reason.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wsclient/connection.h"
#include "wsclient/frame.h"

namespace transfer {

// The caller's connection, or a new one attached to the session that lives as long as this.
class ConnectionInUse {
  public:
    explicit ConnectionInUse(wsclient::WorkConnection* given);
    wsclient::WorkConnection& get() { return *connection_; }
    int socket() const { return connection_->socket_of(); }

  private:
    std::unique_ptr<wsclient::WorkConnection> own_;
    wsclient::WorkConnection* connection_;
};

using wsclient::send_whole_frame;
// As send_whole_frame, but a failure is application error 2.
void send_or_throw(int socket, const void* body, size_t length);

// One received answer: the frame's body, or nothing when no frame (or one over capacity)
// arrived.
struct Answer {
    bool arrived = false;
    std::vector<uint8_t> body;

    // The message code; 0 for a body too short to hold one.
    int32_t code() const;
    // The string after the code: the server's reason; empty when it is missing or malformed.
    std::string reason() const;
};
Answer receive_answer(int socket, uint32_t capacity);

// Largest block size a server may prescribe: a block is one buffer in memory.
constexpr int32_t max_block_size = 16 << 20;

}  // namespace transfer
