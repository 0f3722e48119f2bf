/*
 * Wraps the small exchanges both folder transfers start with and turns a refused status into an
 * exception.
 */
#include "transfer/folder_exchange.h"

#include "transfer/exchange.h"
#include "transfer/local_files.h"
#include "wsclient/errors.h"

namespace transfer::folder_exchange {

namespace {

// Room for a longer status frame, of which the first four bytes are used.
constexpr uint32_t status_capacity = 128;

}  // namespace

void fail_status(int32_t status) {
    throw wsclient::QZException(status, wsclient::transfer_status_text(status));
}

void send_int32(int socket, int32_t v) {
    uint8_t b[4];
    wsclient::put_int32(b, v);
    send_or_throw(socket, b, 4);
}

int32_t receive_status(int socket) {
    uint8_t b[status_capacity];
    int n = wsclient::recv_frame(socket, b, sizeof b);
    if (n < 4) throw wsclient::QZException(wsclient::err_connection_broken);
    int32_t v;
    wsclient::get_int32(b, v);
    return v;
}

int32_t granted_block(int socket, int32_t granted) {
    int32_t status = receive_status(socket);
    if (status != granted) fail_status(status);
    // The block size comes in the same form as a status. It is bounded here because callers
    // allocate a buffer of that size.
    const int32_t block = receive_status(socket);
    if (block <= 0 || block > max_block_size) fail_status(st_connection_broken);
    return block;
}

int32_t stream_status(wsclient::FrameStream& s) {
    s.next_frame();
    return s.read_int32();
}

std::string wire_text(const std::string& native) {
    return wire_name_or_throw(native, wsclient::err_unknown);
}

std::string strip_one_slash(std::string p) {
    // The length test keeps "/" itself, while "/a/" becomes "/a" and "/a//" becomes "/a/".
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace transfer::folder_exchange
