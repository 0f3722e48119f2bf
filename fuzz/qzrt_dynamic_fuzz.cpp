// Dynamic values from untrusted bytes: tagged values and bare map and list bodies.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "qzrt/dynamic.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte is the selector, so an empty input has neither a selector nor a valid size -
    // 1.
    if (size == 0) return 0;
    qzrt::CInStreamBuf in(data + 1, size - 1);
    qzrt::IStreamReader r(&in);
    try {
        // A first byte of 7 gives 1, a bare map. Tagged values are read one after another until
        // the input is used up or a read throws.
        switch (data[0] % 3) {
            case 0:
                while (in.remaining() > 0) read_dynamic(r);
                break;
            case 1: {
                qzrt::CMapData m;
                m.deserialize(r);
                break;
            }
            default: {
                qzrt::CVectorData v;
                v.deserialize(r);
                break;
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
