// Feeds random bytes to the server's frame reader as if a client had sent them, with a small
// frame limit and a small buffered-bytes budget so that both refusals are reached.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "peer_socket.h"
#include "server/net/byte_budget.h"
#include "server/net/wire.h"
#include "wsclient/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // The first byte picks the frame limit, the second the budget, the third the reads.
    const uint32_t max_frame = 1 + data[0] * 512u;
    qzserver::ByteBudget budget(data[1] * 1024u);
    const uint8_t plan = data[2];
    data += 3;
    size -= 3;

    const int fd = peer_socket(data, size);
    if (fd < 0) return 0;
    try {
        qzserver::FrameReader in(fd, max_frame);
        in.charge_to(budget);
        for (int i = 0;; ++i) {
            switch ((plan >> (i % 4 * 2)) & 3) {
                case 0:
                    in.int32();
                    break;
                case 1:
                    in.string(4096);
                    break;
                case 2:
                    in.next_frame();
                    break;
                case 3: {
                    uint8_t buf[37];
                    in.bytes(buf, sizeof buf);
                    break;
                }
            }
        }
    } catch (const qzserver::WireError&) {
    } catch (const qzserver::StreamAbort&) {
    }
    ::close(fd);
    // Everything the reader held is given back.
    if (budget.held() != 0) std::abort();
    return 0;
}
