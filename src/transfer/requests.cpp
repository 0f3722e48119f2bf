/*
 * Carries out one request and its answer over a socket, from a message object or a ready body, and
 * supplies the helpers that build such bodies and fill fixed text fields. One capacity bounds both
 * the request and the answer.
 */
#include "transfer/requests.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "wsclient/config_store.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"

namespace transfer {

uint32_t max_trans() {
    return static_cast<uint32_t>(wsclient::max_trans_bytes());
}

Answer flat_exchange(int socket, const wsclient::IMsgBase& m, uint32_t capacity) {
    std::vector<uint8_t> buffer(capacity);
    int n = m.encode(buffer.data(), static_cast<int>(capacity));
    send_or_throw(socket, buffer.data(), static_cast<size_t>(n));
    return receive_answer(socket, capacity);
}

Answer flat_exchange(int socket, const std::string& body, uint32_t capacity) {
    if (body.size() > capacity) wsclient::throw_msg_error();
    send_or_throw(socket, body.data(), body.size());
    return receive_answer(socket, capacity);
}

void copy_field(char* field, size_t size, std::string_view text) {
    if (size == 0) return;
    // One byte is kept for the terminator: 10 bytes of text in a field of 8 leave 7 and a zero.
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

BodyWriter& BodyWriter::int32(int32_t v) {
    uint8_t b[4];
    wsclient::put_int32(b, v);
    bytes_.append(reinterpret_cast<char*>(b), 4);
    return *this;
}

BodyWriter& BodyWriter::int16(int16_t v) {
    uint8_t b[2];
    wsclient::put_int16(b, v);
    bytes_.append(reinterpret_cast<char*>(b), 2);
    return *this;
}

BodyWriter& BodyWriter::string(std::string_view s) {
    // The prefix counts bytes and no terminator follows: "abc" takes 4 + 3 = 7 bytes.
    int32(static_cast<int32_t>(s.size()));
    bytes_.append(s);
    return *this;
}

}  // namespace transfer
