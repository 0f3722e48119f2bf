#include "wsclient/frame.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wsclient/errors.h"

namespace wsclient {

// Clamping happens in 64 bits before the narrowing cast, so a huge setting cannot wrap. For
// example, 0 and -5 give 4096, 100 gives 1024 and 5000000 gives 1048576.
int32_t max_trans_of(int64_t setting) {
    if (setting <= 0) return default_max_trans;
    return static_cast<int32_t>(std::clamp<int64_t>(setting, least_max_trans, most_max_trans));
}

namespace {

// Builds the value byte by byte, so it depends neither on the host's byte order nor on the
// alignment of p. The bytes 00 00 01 02 give 258. Shifting is done in the unsigned type, and the
// last cast restores the sign: FF FF read as int16_t is -1.
template <class T>
T load_be(const uint8_t* p) {
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<U>((v << 8) | p[i]);
    return static_cast<T>(v);
}

template <class T>
void store_be(uint8_t* p, T value) {
    using U = std::make_unsigned_t<T>;
    U v = static_cast<U>(value);
    // The test comes before the decrement, so the unsigned index runs from the last byte down to 0
    // and stops there.
    for (size_t i = sizeof(T); i-- > 0;) {
        p[i] = static_cast<uint8_t>(v & 0xFF);
        v = static_cast<U>(v >> 8);
    }
}

[[noreturn]] void fail(int32_t code) {
    throw QZException(code);
}

}  // namespace

void encode_header(const FrameHeader& h, uint8_t out[frame_header_size]) {
    std::memcpy(out, h.magic, 4);
    out[4] = h.version;
    out[5] = h.header_length;
    // Two four-bit fields share this byte: flags_hi 2 and flags_lo 5 give 0x25. Higher bits of
    // either field are dropped.
    out[6] = static_cast<uint8_t>(((h.flags_hi & 0xF) << 4) | (h.flags_lo & 0xF));
    out[7] = static_cast<uint8_t>(static_cast<int8_t>(h.extra));
    store_be<uint32_t>(out + 8, h.body_length);
    std::memcpy(out + 12, &h.tail, 4);
}

FrameHeader decode_header(const uint8_t in[frame_header_size]) {
    FrameHeader h;
    std::memcpy(h.magic, in, 4);
    h.version = in[4];
    h.header_length = in[5];
    h.flags_hi = in[6] >> 4;
    h.flags_lo = in[6] & 0xF;
    // The cast through int8_t keeps the sign, so an extra of -1, sent as 0xFF, comes back as -1
    // and not 255.
    h.extra = static_cast<int8_t>(in[7]);
    h.body_length = load_be<uint32_t>(in + 8);
    std::memcpy(&h.tail, in + 12, 4);
    return h;
}

bool header_valid(const FrameHeader& h) {
    return std::memcmp(h.magic, "QZMR", 4) == 0 && h.version == 1 && h.header_length == 16;
}

bool send_all(int socket, const void* data, size_t length) {
    auto p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        ssize_t n = ::send(socket, p, length, MSG_NOSIGNAL);
        // A call interrupted by a signal before it moved any data is simply repeated; treating it
        // as a failure would drop a working connection.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool recv_all(int socket, void* buffer, size_t length) {
    auto p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        ssize_t n = ::recv(socket, p, length, 0);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 means the peer has closed. On failure the buffer may already hold part of
        // the data.
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool send_whole_frame(int socket, const void* body, size_t length) {
    FrameHeader h;
    h.body_length = static_cast<uint32_t>(length);
    uint8_t header[frame_header_size];
    encode_header(h, header);
    auto data = static_cast<const uint8_t*>(body);
    const size_t total = frame_header_size + length;
    // Counts header and body bytes together, so a partial send resumes in the right place. With a
    // 100-byte body, 10 bytes sent leave 6 of the header and the whole body; 50 bytes sent resume
    // at body offset 34.
    size_t sent = 0;
    while (sent < total) {
        iovec part[2];
        int count = 0;
        if (sent < frame_header_size) {
            part[count++] = {header + sent, frame_header_size - sent};
            // iovec has no const pointer type, but sendmsg only reads from the memory. An empty
            // body gets no second part.
            if (length) part[count++] = {const_cast<uint8_t*>(data), length};
        } else {
            part[count++] = {const_cast<uint8_t*>(data) + (sent - frame_header_size), total - sent};
        }
        msghdr msg{};
        msg.msg_iov = part;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

int send_frame(int socket, const void* body, uint32_t length) {
    send_whole_frame(socket, body, length);
    return static_cast<int>(length);
}

int recv_frame(int socket, void* buffer, uint32_t capacity) {
    uint8_t raw[frame_header_size];
    if (!recv_all(socket, raw, sizeof raw)) return 0;
    FrameHeader h = decode_header(raw);
    if (!header_valid(h)) return 0;
    // Checked before the body is read, so the buffer cannot be overrun. After -1 the body is still
    // waiting in the socket, and another recv_frame would take its first bytes for a header.
    if (h.body_length > capacity) return -1;
    if (!recv_all(socket, buffer, h.body_length)) return 0;
    return static_cast<int>(h.body_length);
}

size_t put_int32(uint8_t* pos, int32_t value) {
    return store_be(pos, value), 4;
}
size_t put_int16(uint8_t* pos, int16_t value) {
    return store_be(pos, value), 2;
}
size_t put_int64(uint8_t* pos, int64_t value) {
    return store_be(pos, value), 8;
}

// The prefix counts bytes and no terminator is written: "abc" becomes 00 00 00 03 61 62 63 and the
// result is 7.
size_t put_string(uint8_t* pos, std::string_view text) {
    put_int32(pos, static_cast<int32_t>(text.size()));
    if (!text.empty()) std::memcpy(pos + 4, text.data(), text.size());
    return 4 + text.size();
}

size_t get_int32(const uint8_t* pos, int32_t& out) {
    return out = load_be<int32_t>(pos), 4;
}
size_t get_int16(const uint8_t* pos, int16_t& out) {
    return out = load_be<int16_t>(pos), 2;
}
size_t get_int64(const uint8_t* pos, int64_t& out) {
    return out = load_be<int64_t>(pos), 8;
}

size_t get_string(const uint8_t* pos, std::string& out) {
    int32_t n;
    get_int32(pos, n);
    out.assign(reinterpret_cast<const char*>(pos + 4), static_cast<size_t>(n));
    return 4 + static_cast<size_t>(n);
}

// The typed reads, bytes and skip pass through here. The size is compared with what remains before
// the position moves, so a refused read leaves the reader where it was.
const uint8_t* BodyReader::need(size_t n) {
    if (n > remaining()) throw QZException(-1, "IMsgBase err");
    const uint8_t* p = pos_;
    pos_ += n;
    return p;
}

int32_t BodyReader::int32() {
    return load_be<int32_t>(need(4));
}
int16_t BodyReader::int16() {
    return load_be<int16_t>(need(2));
}
int64_t BodyReader::int64() {
    return load_be<int64_t>(need(8));
}
uint8_t BodyReader::byte() {
    return *need(1);
}

std::string BodyReader::string() {
    int32_t n = int32();
    if (n < 0) throw QZException(-1, "IMsgBase err");
    const uint8_t* p = need(static_cast<size_t>(n));
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

void BodyReader::bytes(void* out, size_t n) {
    const uint8_t* p = need(n);
    if (n) std::memcpy(out, p, n);
}

FrameStream::FrameStream(int socket, int32_t capacity) : socket_(socket), capacity_(capacity) {
    // A stream without room would flush empty frames forever.
    if (capacity <= 0) fail(err_unknown);
    buffer_ = std::make_unique<uint8_t[]>(static_cast<size_t>(capacity));
}

FrameStream::~FrameStream() {
    // True when frames of a message have gone out without the closing flush. The peer would
    // otherwise wait for the rest. The exception is caught because one that leaves a destructor
    // ends the program.
    if (continued_) {
        try {
            abort();
        } catch (const QZException&) {
            // The connection is gone; nobody is left to tell.
        }
    }
}

void FrameStream::send_body(const uint8_t* body, uint32_t length) {
    if (!send_whole_frame(socket_, body, length)) fail(err_connection_broken);
}

void FrameStream::write_bytes(const void* data, size_t n) {
    auto src = static_cast<const uint8_t*>(data);
    while (n > 0) {
        int64_t room = capacity_ - write_pos_;
        if (room < 0) fail(err_unknown);
        // Data that fits exactly stays in the buffer until more is written or flush is called, so
        // the last frame is not sent early and followed by an empty one. With capacity 1024,
        // writing 2500 bytes to an empty stream sends two frames of 1024 and keeps 452.
        if (static_cast<uint64_t>(room) >= n) {
            std::memcpy(buffer_.get() + write_pos_, src, n);
            write_pos_ += static_cast<int64_t>(n);
            return;
        }
        if (write_pos_ == 0) {
            // A whole frame straight from the caller's bytes: the frames on the wire are
            // the same as copying through the buffer, without the copy.
            send_body(src, static_cast<uint32_t>(capacity_));
            continued_ = true;
            src += capacity_;
            n -= static_cast<size_t>(capacity_);
            continue;
        }
        std::memcpy(buffer_.get() + write_pos_, src, static_cast<size_t>(room));
        write_pos_ = capacity_;
        src += room;
        n -= static_cast<size_t>(room);
        flush();
        // Set after the call because flush clears the flag; here the message is still unfinished.
        continued_ = true;
    }
}

void FrameStream::write_int32(int32_t v) {
    uint8_t b[4];
    store_be(b, v);
    write_bytes(b, 4);
}
void FrameStream::write_int16(int16_t v) {
    uint8_t b[2];
    store_be(b, v);
    write_bytes(b, 2);
}
void FrameStream::write_int64(int64_t v) {
    uint8_t b[8];
    store_be(b, v);
    write_bytes(b, 8);
}
void FrameStream::write_byte(uint8_t v) {
    write_bytes(&v, 1);
}
// Copies the eight bytes as they lie in memory, unlike write_int64, which puts them in big-endian
// order.
void FrameStream::write_raw8(const void* eight_bytes) {
    write_bytes(eight_bytes, 8);
}

// The length goes through the same buffering as the data, so even the prefix may be split between
// two frames. read_string expects this layout.
void FrameStream::write_blob(const void* data, size_t n) {
    write_int32(static_cast<int32_t>(n));
    write_bytes(data, n);
}

void FrameStream::flush() {
    // Cleared before sending, so if the send throws, the destructor does not try to send an abort
    // on the broken connection.
    continued_ = false;
    send_body(buffer_.get(), static_cast<uint32_t>(write_pos_));
    write_pos_ = 0;
}

void FrameStream::abort() {
    // If no frame of the message has been sent, the peer knows nothing of it and dropping the
    // buffered bytes is enough. Otherwise a header carrying the marker goes out, with no body
    // after it.
    if (continued_) {
        continued_ = false;
        write_pos_ = 0;
        FrameHeader h;
        h.body_length = frame_abort_marker;
        uint8_t header[frame_header_size];
        encode_header(h, header);
        if (!send_all(socket_, header, sizeof header)) fail(err_connection_broken);
    }
    write_pos_ = 0;
}

uint32_t FrameStream::receive_header() {
    if (reply_ended_) fail(err_connection_broken);
    uint8_t raw[frame_header_size];
    if (!recv_all(socket_, raw, sizeof raw)) fail(err_connection_broken);
    FrameHeader h = decode_header(raw);
    if (!header_valid(h)) fail(err_connection_broken);
    if (h.body_length == frame_abort_marker) throw StreamAborted{};
    if (h.body_length > static_cast<uint32_t>(capacity_)) fail(err_connection_broken);
    if (whole_reply_) {
        reply_ended_ =
            h.body_length < static_cast<uint32_t>(least_max_trans) || h.body_length < reply_frame_;
        reply_frame_ = std::max(reply_frame_, h.body_length);
    }
    return h.body_length;
}

// Overwrites the buffer, including bytes not yet read, so read_string calls it only when the
// current frame is used up.
void FrameStream::next_frame() {
    uint32_t length = receive_header();
    if (!recv_all(socket_, buffer_.get(), length)) fail(err_connection_broken);
    read_end_ = length;
    read_pos_ = 0;
}

// Gathers n bytes across as many frames as needed. If 10 are wanted, 4 are buffered and the next
// frame holds 20, it copies the 4, buffers the 20, takes 6 of them and leaves 14 for the next
// read. An empty frame just leads to another turn of the loop.
void FrameStream::read_bytes(void* out, size_t n) {
    auto dst = static_cast<uint8_t*>(out);
    while (n > 0) {
        int64_t available = read_end_ - read_pos_;
        if (available < 0) fail(err_unknown);
        if (static_cast<uint64_t>(available) >= n) {
            std::memcpy(dst, buffer_.get() + read_pos_, n);
            read_pos_ += static_cast<int64_t>(n);
            return;
        }
        if (available > 0) {
            std::memcpy(dst, buffer_.get() + read_pos_, static_cast<size_t>(available));
            dst += available;
            n -= static_cast<size_t>(available);
        }
        // The old frame is used up. Resetting first means that a throw from the header read leaves
        // no stale bytes to be read.
        read_pos_ = read_end_ = 0;
        uint32_t length = receive_header();
        if (length <= n) {
            // The whole body belongs to the caller: receive it in place.
            if (!recv_all(socket_, dst, length)) fail(err_connection_broken);
            dst += length;
            n -= length;
        } else {
            if (!recv_all(socket_, buffer_.get(), length)) fail(err_connection_broken);
            read_end_ = length;
        }
    }
}

int32_t FrameStream::read_int32() {
    uint8_t b[4];
    read_bytes(b, 4);
    return load_be<int32_t>(b);
}
int16_t FrameStream::read_int16() {
    uint8_t b[2];
    read_bytes(b, 2);
    return load_be<int16_t>(b);
}
int64_t FrameStream::read_int64() {
    uint8_t b[8];
    read_bytes(b, 8);
    return load_be<int64_t>(b);
}
uint8_t FrameStream::read_byte() {
    uint8_t b;
    read_bytes(&b, 1);
    return b;
}

void FrameStream::read_string(std::string& out) {
    out.clear();
    int32_t n = read_int32();
    if (n < 0) fail(err_unknown);
    // Grow with what arrives, never by what the peer announces.
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
        if (read_pos_ == read_end_) next_frame();
        // Takes no more than the current frame holds. With frames of 1024, a 3000-byte string
        // whose prefix starts a frame arrives in pieces of 1020, 1024 and 956.
        size_t take = std::min(left, static_cast<size_t>(read_end_ - read_pos_));
        out.append(reinterpret_cast<const char*>(buffer_.get() + read_pos_), take);
        read_pos_ += static_cast<int64_t>(take);
        left -= take;
    }
}

std::string FrameStream::read_string() {
    std::string s;
    read_string(s);
    return s;
}

}  // namespace wsclient
