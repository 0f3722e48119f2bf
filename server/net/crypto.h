// The few cryptographic operations the peers need, on OpenSSL's EVP interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qzserver {

// n bytes from the operating system's strong source; throws std::runtime_error.
std::string random_bytes(size_t n);

// AES-128-CBC with an all-zero IV and no padding; data must be a multiple of 16 bytes.
std::string aes128_cbc_decrypt(std::string_view key16, std::string_view data);
std::string aes128_cbc_encrypt(std::string_view key16, std::string_view data);

std::string hmac_sha256(std::string_view key, std::string_view data);
std::string pbkdf2_sha256(std::string_view secret, std::string_view salt, int iterations);
std::string md5_hex(std::string_view data);  // 32 lowercase hexadecimal digits
std::string hex(std::string_view bytes);

// Comparison whose time does not depend on where the texts differ.
bool equal_secret(std::string_view a, std::string_view b);

}  // namespace qzserver
