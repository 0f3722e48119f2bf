// Signed blocks from untrusted bytes. The first byte picks raw input, or a valid block with the
// input mixed into it so that the paths after the RSA steps are reached too.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "qzrt/protected_streams.h"
#include "qzrt/security.h"

namespace {

// Both ends' key pairs and one valid block made with them. Members are built in the order they are
// declared, and the public copies are made from sender and receiver, so those two must stay above
// them.
struct keys {
    qzrt::CRsa sender{1024};
    qzrt::CRsa receiver{1024};
    std::unique_ptr<qzrt::CRsa> sender_public, receiver_public;
    std::vector<std::uint8_t> valid;

    // Rebuilds the key from its modulus and exponent alone, so the copy has no private part.
    static std::unique_ptr<qzrt::CRsa> public_of(const qzrt::CRsa& k) {
        const std::string n = k.modulus_bytes(), e = k.exponent_bytes();
        return std::make_unique<qzrt::CRsa>(n.data(), static_cast<int>(n.size()), e.data(),
                                            static_cast<int>(e.size()));
    }

    keys() : sender_public(public_of(sender)), receiver_public(public_of(receiver)) {
        std::vector<std::uint8_t> block(4096);
        qzrt::COutStreamBuf mem(block.data(), block.size());
        qzrt::COutSignStream sign(&mem, receiver_public.get(), &sender, 8192);
        qzrt::IStreamWriter w(&sign);
        qzrt::CMapData m{{"result", "0"}, {"session", "fuzz"}};
        m.serialize(w);
        // Flush before mem.size() is read, so that the saved length covers what the writer and the
        // signing stream still held.
        w.flush();
        valid.assign(block.begin(), block.begin() + static_cast<long>(mem.size()));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Made on the first call and kept, so the key pairs are not generated again for each input.
    static keys k;
    if (size < 3) return 0;
    std::vector<std::uint8_t> input;
    if (data[0] & 1) {
        input = k.valid;
        // A big-endian start, wrapped to the block: bytes 1 and 144 give 400, which in a 300-byte
        // block starts at 100.
        std::size_t at = ((std::size_t{data[1]} << 8) | data[2]) % input.size();
        for (std::size_t i = 3; i < size && at < input.size(); ++i) input[at++] ^= data[i];
        // Cuts at most size - 1 bytes, so one byte or more is left.
        if (data[0] & 2) input.resize(input.size() - data[1] % input.size());
    } else {
        input.assign(data + 1, data + size);
    }
    qzrt::CInStreamBuf in(input.data(), input.size());
    qzrt::CInSignStream verify(&in, k.sender_public.get(), &k.receiver);
    qzrt::IStreamReader r(&verify);
    try {
        qzrt::CMapData m;
        m.deserialize(r);
    } catch (const std::exception&) {
    }
    return 0;
}
