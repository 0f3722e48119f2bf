// Feeds random bytes to the decoders of the message catalogue: the shapes, the login reply,
// the list replies, and the poll and lookup replies read through a FrameStream.
#include <unistd.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "peer_socket.h"
#include "wsclient/connection.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"
#include "wsclient/server_list.h"

using namespace wsclient;

namespace {

template <class M>
void decode(const uint8_t* data, size_t size) {
    M m;
    try {
        int n = m.decode(data, static_cast<int>(size));
        // What decoded must encode back to the same bytes.
        std::vector<uint8_t> out(static_cast<size_t>(n) + 4);
        if (m.encode(out.data(), static_cast<int>(out.size())) != n + 4 ||
            std::memcmp(out.data() + 4, data, static_cast<size_t>(n)) != 0)
            __builtin_trap();
    } catch (const QZException&) {
    }
}

// The reply bytes as frames with valid headers, cut where the first byte says.
void through_stream(uint8_t which, uint8_t cut, const uint8_t* data, size_t size) {
    const size_t first = size ? cut % (size + 1) : 0;
    const int fd = peer_socket([&](int w) {
        send_frame(w, data, static_cast<uint32_t>(first));
        send_frame(w, data + first, static_cast<uint32_t>(size - first));
    });
    if (fd < 0) return;
    try {
        FrameStream in(fd, 4096);
        switch (which % 4) {
            case 0:
                read_poll_reply(in);
                break;
            case 1: {
                ServerAddress a;
                server_lookup(in, 7, a);
                break;
            }
            case 2:
                read_directory_list(in);
                break;
            case 3:
                read_division_list(in);
                break;
        }
    } catch (const QZException&) {
    } catch (const StreamAborted&) {
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1 << 16)) return 0;
    uint8_t which = data[0], cut = data[1];
    data += 2;
    size -= 2;
    decode<TaggedPair>(data, size);
    decode<OneValue>(data, size);
    decode<PresenceNotice>(data, size);
    decode<ChatMessage>(data, size);
    decode<NewFileNotice>(data, size);
    decode<SentFileRecord>(data, size);
    try {
        parse_login_reply(data, size);
    } catch (const QZException&) {
    }
    try {
        BodyReader r(data, size);
        read_directory_list(r);
    } catch (const QZException&) {
    }
    try {
        BodyReader r(data, size);
        read_division_list(r);
    } catch (const QZException&) {
    }
    through_stream(which, cut, data, size);
    return 0;
}
