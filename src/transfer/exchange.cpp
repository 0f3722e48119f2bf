#include "transfer/exchange.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <cerrno>

#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/session.h"

namespace transfer {

ConnectionInUse::ConnectionInUse(wsclient::WorkConnection* given) : connection_(given) {
    if (!connection_) {
        own_ = wsclient::attached_connection();
        connection_ = own_.get();
    }
}

bool send_whole_frame(int socket, const void* body, size_t length) {
    wsclient::FrameHeader h;
    h.body_length = static_cast<uint32_t>(length);
    uint8_t header[wsclient::frame_header_size];
    wsclient::encode_header(h, header);
    // Header and body in one call, so that no small segment waits for an acknowledgement;
    // the body is often a large block and is not copied.
    const size_t total = sizeof header + length;
    size_t sent = 0;
    while (sent < total) {
        iovec part[2];
        int count = 0;
        if (sent < sizeof header) {
            part[count++] = {header + sent, sizeof header - sent};
            if (length) part[count++] = {const_cast<void*>(body), length};
        } else {
            part[count++] = {static_cast<uint8_t*>(const_cast<void*>(body)) + (sent - sizeof header),
                             total - sent};
        }
        msghdr m{};
        m.msg_iov = part;
        m.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = ::sendmsg(socket, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void send_or_throw(int socket, const void* body, size_t length) {
    if (!send_whole_frame(socket, body, length))
        throw wsclient::QZException(wsclient::err_connection_broken);
}

int32_t Answer::code() const {
    if (body.size() < 4) return 0;
    int32_t c;
    wsclient::get_int32(body.data(), c);
    return c;
}

std::string Answer::reason() const {
    if (body.size() < 8) return {};
    try {
        wsclient::BodyReader in(body.data() + 4, body.size() - 4);
        return in.string();
    } catch (const wsclient::QZException&) {
        return {};
    }
}

Answer receive_answer(int socket, uint32_t capacity) {
    Answer a;
    a.body.resize(capacity);
    uint8_t header[wsclient::frame_header_size];
    if (!wsclient::recv_all(socket, header, sizeof header)) return a;
    wsclient::FrameHeader h = wsclient::decode_header(header);
    if (!wsclient::header_valid(h) || h.body_length > capacity) return a;
    if (!wsclient::recv_all(socket, a.body.data(), h.body_length)) return a;
    a.body.resize(h.body_length);
    a.arrived = true;
    return a;
}

}  // namespace transfer
