// Feeds random replies to the remote-query decoders: plain result chunks and record-set
// frames as flat bodies, prepared rows and output values through a FrameStream.
#include <unistd.h>
#include <cstdint>

#include "peer_socket.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/query.h"

namespace {

// Splits the input into bodies, each preceded by a one-byte length.
template <class F>
void each_body(const uint8_t* data, size_t size, F&& f) {
    while (size > 0) {
        size_t n = data[0];
        ++data;
        --size;
        // A length beyond the end is clipped: the bytes 5, 65, 66 give one body of two bytes. A
        // length of 0 passes on an empty body, and the loop still advances by the length byte.
        if (n > size) n = size;
        if (!f(data, n)) return;
        data += n;
        size -= n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0] % 4;
    ++data;
    --size;
    try {
        if (mode == 0) {
            wsclient::ResultSet r;
            each_body(data, size, [&](const uint8_t* b, size_t n) {
                bool last = wsclient::read_query_frame(r, b, n);
                // Touches each cell after every chunk, so a row or column count that doesn't match
                // the stored cells shows up at once.
                for (int32_t row = 0; row < r.rows; ++row)
                    for (int32_t c = 0; c < r.columns; ++c) (void)r.cell(row, c).size();
                return !last;
            });
        } else if (mode == 1) {
            wsclient::RecordSet target;
            wsclient::RecordSetReader reader(target);
            each_body(data, size, [&](const uint8_t* b, size_t n) { return reader.frame(b, n); });
        } else {
            const int fd = peer_socket(data, size);
            if (fd < 0) return 0;
            try {
                // The small buffer of 64 makes longer replies span several refills.
                wsclient::FrameStream in(fd, 64);
                if (mode == 2)
                    wsclient::read_prepared_rows(in);
                else
                    wsclient::read_output_values(in);
            } catch (...) {
                ::close(fd);
                // Rethrown once the descriptor is closed; the outer handlers absorb the two
                // expected types, and anything else reaches the fuzzer as a failure.
                throw;
            }
            ::close(fd);
        }
    } catch (const wsclient::QZException&) {
    } catch (const wsclient::StreamAborted&) {
    }
    // Also reached after a caught exception, so a reply that broke off halfway is followed by the
    // reset as well.
    wsclient::reset_query_tables();
    return 0;
}
