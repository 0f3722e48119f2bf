// Feeds random bytes to FrameStream reads as if a peer had sent them.
#include <unistd.h>
#include <cstdint>
#include <cstring>
#include <string>

#include "peer_socket.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first byte picks the buffer size, the second the order of field reads.
    int32_t capacity = 1 + data[0] * 4;
    uint8_t plan = data[1];
    data += 2;
    size -= 2;

    const int fd = peer_socket(data, size);
    if (fd < 0) return 0;
    try {
        wsclient::FrameStream in(fd, capacity);
        for (int i = 0;; ++i) {
            switch ((plan >> (i % 4 * 2)) & 3) {
                case 0:
                    in.read_int32();
                    break;
                case 1:
                    in.read_string();
                    break;
                case 2:
                    in.read_int64();
                    break;
                case 3: {
                    uint8_t buf[37];
                    in.read_bytes(buf, sizeof buf);
                    break;
                }
            }
        }
    } catch (const wsclient::QZException&) {
    } catch (const wsclient::StreamAborted&) {
    }
    ::close(fd);
    return 0;
}
