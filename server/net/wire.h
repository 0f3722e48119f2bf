// Reading requests and writing replies on the server side of a connection. Every length
// a client sends is checked against a limit before anything is allocated for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/net/byte_budget.h"

namespace qzserver {

// The connection cannot go on: closed, timed out, malformed or over a limit.
class WireError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The client sent the abort marker: the message it was sending will not be completed.
struct StreamAbort {};

// How long a frame may take once its first byte is in: the whole frame, header and body,
// must arrive within this, plus time for its length at the least rate a client is served
// at. Silence before a frame is bounded by the socket's receive time-out.
// The process's base time of a frame (--frame-seconds); 30 s unless set.
void set_frame_base(std::chrono::milliseconds base);
std::chrono::milliseconds frame_base();

struct FrameTime {
    std::chrono::milliseconds base = frame_base();
    size_t least_bytes_per_second = 32 * 1024;
    std::chrono::steady_clock::time_point deadline(std::chrono::steady_clock::time_point start,
                                                   size_t length) const {
        return start + base + std::chrono::milliseconds(length * 1000 / least_bytes_per_second);
    }
};

// Receives exactly n bytes, all by deadline; false when the peer closed, failed or was late.
bool recv_by(int socket, void* buffer, size_t n, std::chrono::steady_clock::time_point deadline);
// One frame into buffer within its time: the body's length, 0 when closed, broken or late,
// -1 when longer than capacity (as wsclient::recv_frame, which has no deadline).
int recv_frame_in_time(int socket, void* buffer, uint32_t capacity, const FrameTime& time = {});

// The buffer grows as a frame's bytes arrive, never ahead of them by more than it holds
// already, and every byte it holds is taken from the budgets it is charged to.
class FrameReader {
  public:
    FrameReader(int socket, uint32_t max_frame, FrameTime time = {})
        : socket_(socket), max_frame_(max_frame), time_(time) {}
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Connections that may run SQL take frames as long as the client's request buffer.
    void set_max_frame(uint32_t max_frame) { max_frame_ = max_frame; }
    // From now on the buffer is also paid from this budget (at most two; each once), which
    // must outlive the reader. What the buffer holds now is taken at once (WireError when
    // the budget has no room).
    void charge_to(ByteBudget& budget);
    // Receives the next frame into the buffer; the rest of the current one is dropped.
    // A frame the budgets cannot hold is a WireError.
    void next_frame();
    uint32_t frame_size() const { return static_cast<uint32_t>(size_); }
    size_t left() const { return size_ - pos_; }

    // These read across frame boundaries, pulling frames as needed.
    void bytes(void* out, size_t n);
    int32_t int32();
    int16_t int16();
    uint8_t byte();
    // A string of at most max bytes; a longer or negative length is a WireError. With held,
    // the string's bytes are taken into it as they arrive (a WireError when the budgets have
    // no room): a request kept while it runs.
    std::string string(size_t max, Charge* held = nullptr);
    // A charge to the budgets this reader's buffer is paid from.
    Charge charge() const { return Charge(budgets_[0], budgets_[1]); }

  private:
    // Makes the buffer exactly n bytes, keeping what it holds, paid from the budgets.
    void hold(size_t n);

    int socket_;
    uint32_t max_frame_;
    FrameTime time_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0;
    size_t size_ = 0;  // of the current frame's body that arrived
    size_t pos_ = 0;
    ByteBudget* budgets_[2] = {nullptr, nullptr};
};

// A reply body built field by field, then sent as frames of at most max_frame bytes.
class Reply {
  public:
    Reply& int32(int32_t v);
    Reply& int16(int16_t v);
    Reply& byte(uint8_t v);
    Reply& string(std::string_view s);
    Reply& raw(std::string_view s);
    const std::string& body() const { return body_; }
    // False when the peer is gone.
    bool send(int socket, uint32_t max_frame) const;

  private:
    std::string body_;
};

// Socket helpers shared by the roles.
void set_timeouts(int socket, int receive_seconds, int send_seconds);
// Connects to host:port (IPv4 dotted text); -1 on failure. Sends and receives time out.
int connect_to(const std::string& host, uint16_t port, int timeout_seconds);
// The same from a local address of ours (source, IPv4 dotted text; empty for any).
int connect_from(const std::string& source, const std::string& host, uint16_t port,
                 int timeout_seconds);
// connect_to with its time-out in milliseconds (at least one), for a call bound by a deadline.
int connect_within(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);
// "HOST:PORT" into its parts; false when malformed.
bool split_address(std::string_view address, std::string& host, uint16_t& port);

}  // namespace qzserver
