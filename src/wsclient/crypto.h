// The symmetric cipher and random source the work-server protocol uses: AES-128 in CBC mode
// with an all-zero initialisation vector, on whole 16-byte blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// Two lowercase hexadecimal digits a byte, most significant nibble first.
std::string lower_hex(const void* data, size_t length);

// The 32 lowercase hexadecimal digits of the MD5 digest of data.
std::string md5_hex(std::string_view data);

// What the login sends and conf.ini remembers for a typed password (GBK): its md5_hex.
inline std::string stored_password_form(std::string_view password) {
    return md5_hex(password);
}

// Fills out from the cryptographically strong source; false when it cannot.
bool random_bytes(void* out, size_t n);

}  // namespace wsclient
