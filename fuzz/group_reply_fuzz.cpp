// The group client's decoders of what a group server sends: the key blob and table replies.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "group/keys.h"
#include "group/requests.h"
#include "qzrt/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        group::reset_state();
        group::load_server_key(1, data, size);
    } catch (const std::exception&) {
    }
    try {
        qzrt::CInStreamBuf in(data, size);
        qzrt::IStreamReader r(&in);
        auto t = group::read_table(r);
        for (int row = 0; row < t->rows && row < 4; ++row)
            for (int c = 0; c < t->columns && c < 16; ++c) t->getInt(row, c, -1);
    } catch (const std::exception&) {
    }
    return 0;
}
