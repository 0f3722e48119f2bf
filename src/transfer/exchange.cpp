/*
 * Supplies the parts a transfer's exchange is built from: a connection either borrowed or owned,
 * and answers received as whole frames, whose code and reason can be read without a QZException.
 */
#include "transfer/exchange.h"

#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/session.h"

namespace transfer {

// own_ stays empty for a given connection, so only one made here is destroyed with this object.
ConnectionInUse::ConnectionInUse(wsclient::WorkConnection* given) : connection_(given) {
    if (!connection_) {
        own_ = wsclient::attached_connection();
        connection_ = own_.get();
    }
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
    // Early returns leave the body at full capacity with arrived false, so callers must test
    // arrived before the code.
    if (!wsclient::recv_all(socket, header, sizeof header)) return a;
    wsclient::FrameHeader h = wsclient::decode_header(header);
    // An oversized frame is refused before its body is read.
    if (!wsclient::header_valid(h) || h.body_length > capacity) return a;
    if (!wsclient::recv_all(socket, a.body.data(), h.body_length)) return a;
    a.body.resize(h.body_length);
    a.arrived = true;
    return a;
}

}  // namespace transfer
