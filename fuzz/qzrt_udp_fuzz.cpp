// UDP packages from untrusted datagrams.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "qzrt/udp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;  // the receiver reads at most 4096 bytes
    qzrt::CInStreamBuf in(data, size);
    qzrt::IStreamReader r(&in);
    qzrt::CUdpPackage p;
    try {
        p.deserialize(r);
    } catch (const std::exception&) {
    }
    return 0;
}
