// Work-server frames: the 16-byte header, whole-buffer socket loops, big-endian field
// codecs and FrameStream, which lets one message span several frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "wsclient/errors.h"

namespace wsclient {

constexpr size_t frame_header_size = 16;
constexpr uint32_t frame_abort_marker = 0xFFFFFFFF;

// "maxtransbyte": the frame size of streams and flat exchanges, set by the server's
// sys_config and read by the client at login. Both ends keep it in this one range, so a
// frame one sends always fits the buffer the other holds.
constexpr int32_t default_max_trans = 4096;
constexpr int32_t least_max_trans = 1024;
constexpr int32_t most_max_trans = 1024 * 1024;
// The frame size a setting read as an integer gives: not a positive number counts as
// absent (the default), anything else is kept inside the range.
int32_t max_trans_of(int64_t setting);

struct FrameHeader {
    char magic[4] = {'Q', 'Z', 'M', 'R'};
    uint8_t version = 1;
    uint8_t header_length = 16;
    int flags_hi = 0;
    int flags_lo = 0;
    int extra = 0;
    uint32_t body_length = 0;
    uint32_t tail = 0xFFFFFFFF;  // as received, not byte-swapped
};

void encode_header(const FrameHeader& h, uint8_t out[frame_header_size]);
FrameHeader decode_header(const uint8_t in[frame_header_size]);
// Magic "QZMR", version 1 and header length 16; nothing else is checked.
bool header_valid(const FrameHeader& h);

// Whole-buffer loops over a connected socket. False as soon as the peer closes or a call
// fails; sends never raise SIGPIPE.
bool send_all(int socket, const void* data, size_t length);
bool recv_all(int socket, void* buffer, size_t length);

// One frame from a flat buffer. Returns length; a failed send shows at the next receive.
int send_frame(int socket, const void* body, uint32_t length);
// The same frame, header and body in one system call where the kernel takes it (no small
// segment waits for an acknowledgement, the body is not copied). False when the peer is gone.
bool send_whole_frame(int socket, const void* body, size_t length);
// Receives one frame into buffer. Returns the body length; 0 when the receive failed, the
// header is invalid or the body is empty; -1 (body left unread) when it exceeds capacity.
int recv_frame(int socket, void* buffer, uint32_t capacity);

// Unchecked flat-buffer codecs: each returns the bytes it wrote or consumed. Callers check
// sizes first; bodies from peers are read with BodyReader instead.
size_t put_int32(uint8_t* pos, int32_t value);
size_t put_int16(uint8_t* pos, int16_t value);
size_t put_int64(uint8_t* pos, int64_t value);
size_t put_string(uint8_t* pos, std::string_view text);
size_t get_int32(const uint8_t* pos, int32_t& out);
size_t get_int16(const uint8_t* pos, int16_t& out);
size_t get_int64(const uint8_t* pos, int64_t& out);
size_t get_string(const uint8_t* pos, std::string& out);

// Bounds-checked reading of a body received from a peer. Reading past the end, or a
// string length that is negative or beyond the body, throws QZException -1 "IMsgBase err".
class BodyReader {
  public:
    BodyReader(const void* data, size_t size)
        : pos_(static_cast<const uint8_t*>(data)), end_(pos_ + size) {}

    int32_t int32();
    int16_t int16();
    int64_t int64();
    uint8_t byte();
    std::string string();
    void bytes(void* out, size_t n);
    void skip(size_t n) { need(n); }
    size_t remaining() const { return static_cast<size_t>(end_ - pos_); }

  private:
    const uint8_t* need(size_t n);
    const uint8_t* pos_;
    const uint8_t* end_;
};

// Thrown by FrameStream reads that meet the abort marker; distinct from QZException.
struct StreamAborted {
    int value = 1;
};

// Runs f; a stream that ends in the peer's abort marker is a broken connection to its caller.
template <class F>
auto abort_as_broken(F&& f) {
    try {
        return f();
    } catch (const StreamAborted&) {
        throw QZException(err_connection_broken);
    }
}

// Buffered frame reader and writer over one socket, used in one direction at a time.
// Failures throw QZException 1 (corrupt position, negative length) or 2 (connection).
class FrameStream {
  public:
    FrameStream(int socket, int32_t capacity);
    ~FrameStream();
    FrameStream(const FrameStream&) = delete;
    FrameStream& operator=(const FrameStream&) = delete;

    void write_bytes(const void* data, size_t n);
    void write_int32(int32_t v);
    void write_int16(int16_t v);
    void write_int64(int64_t v);
    void write_byte(uint8_t v);
    void write_raw8(const void* eight_bytes);
    void write_blob(const void* data, size_t n);
    void write_string(std::string_view s) { write_blob(s.data(), s.size()); }

    // Sends what is buffered as one frame (an empty frame when nothing is).
    void flush();
    // Tells the peer a message that was partly sent will not be completed.
    void abort();

    void next_frame();
    void read_bytes(void* out, size_t n);
    int32_t read_int32();
    int16_t read_int16();
    int64_t read_int64();
    uint8_t read_byte();
    void read_string(std::string& out);
    std::string read_string();

    // The unread bytes of the current frame; reading does not advance past them.
    std::span<const uint8_t> rest_of_frame() const {
        if (read_pos_ >= read_end_) return {};
        return {buffer_.get() + read_pos_, static_cast<size_t>(read_end_ - read_pos_)};
    }
    // Drops the unread bytes of the current frame, so that the next read starts a frame.
    void discard_rest_of_frame() { read_pos_ = read_end_; }

    // The reply to read is one message its sender wrote whole through a buffer of its
    // "maxtransbyte": every frame but the last has that size, which is never below
    // least_max_trans. A read that needs more bytes after a frame shorter than that, or
    // shorter than an earlier one, meets a reply that cannot be decoded: it fails at once
    // (code 2) instead of waiting out the receive time-out for a frame that will not come.
    void expect_whole_reply() { whole_reply_ = true; }

    bool continued() const { return continued_; }
    int32_t capacity() const { return capacity_; }
    int socket() const { return socket_; }

  private:
    void send_body(const uint8_t* body, uint32_t length);
    uint32_t receive_header();

    int socket_;
    int32_t capacity_;
    std::unique_ptr<uint8_t[]> buffer_;
    int64_t write_pos_ = 0;
    int64_t read_pos_ = 0;
    int64_t read_end_ = 0;
    bool continued_ = false;
    bool whole_reply_ = false;
    bool reply_ended_ = false;  // the last frame of a whole reply has been received
    uint32_t reply_frame_ = 0;  // the longest frame of the reply so far
};

}  // namespace wsclient
