// Working bytes of the ciphers and the protected streams (not part of the library's interface).
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qzrt::detail {

// Wipes key material and plaintext on every exit path.
struct scratch {
    explicit scratch(std::size_t n) : bytes(n) {}
    ~scratch() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    std::vector<std::uint8_t> bytes;
};

}  // namespace qzrt::detail
