// The symmetric cipher and random source the work-server protocol uses: AES-128 in CBC mode
// with an all-zero initialisation vector, on whole 16-byte blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wsclient {

// length must be a multiple of 16; false when the cipher cannot be set up or length is not.
bool aes_encrypt(const void* input, void* output, size_t length, const uint8_t key[16]);
bool aes_decrypt(const void* input, void* output, size_t length, const uint8_t key[16]);

// n + 1 rounded up to a multiple of 16: there is always at least one byte of padding.
constexpr int aes_padded_length(int n) {
    return (n / 16 + 1) * 16;
}

// The MD5 digest of a buffer.
void md5(const void* data, size_t length, uint8_t out[16]);

// Fills out from the cryptographically strong source; false when it cannot.
bool random_bytes(void* out, size_t n);

}  // namespace wsclient
