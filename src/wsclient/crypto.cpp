/*
 * Wraps OpenSSL's EVP interface for block encryption, MD5 digests and random bytes, and formats
 * digests as hexadecimal text. Both AES entry points go through one routine that differs only in a
 * direction flag, and md5_hex chains the digest into the hex formatter. No state is kept between
 * calls: each encryption creates its own cipher context and frees it on return.
 */
#include "wsclient/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <climits>
#include <memory>

namespace wsclient {
namespace {

bool aes_cbc(bool encrypt, const void* input, void* output, size_t length, const uint8_t key[16]) {
    // EVP_CipherUpdate takes its length as an int, so a larger size is refused before the cast
    // could change it.
    if (length % 16 != 0 || length > INT_MAX) return false;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx) return false;
    const uint8_t iv[16] = {};
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1)
        return false;
    // The callers pad to whole blocks themselves.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // Must start at 0: an empty input skips the update, yet the final call still adds out_len to
    // output.
    int out_len = 0;
    if (length > 0 &&
        EVP_CipherUpdate(ctx.get(), static_cast<uint8_t*>(output), &out_len,
                         static_cast<const uint8_t*>(input), static_cast<int>(length)) != 1)
        return false;
    int final_len = 0;
    if (EVP_CipherFinal_ex(ctx.get(), static_cast<uint8_t*>(output) + out_len, &final_len) != 1)
        return false;
    return static_cast<size_t>(out_len + final_len) == length;
}

}  // namespace

bool aes_encrypt(const void* input, void* output, size_t length, const uint8_t key[16]) {
    return aes_cbc(true, input, output, length, key);
}

bool aes_decrypt(const void* input, void* output, size_t length, const uint8_t key[16]) {
    return aes_cbc(false, input, output, length, key);
}

void md5(const void* data, size_t length, uint8_t out[16]) {
    unsigned int n = 0;
    EVP_Digest(data, length, out, &n, EVP_md5(), nullptr);
}

std::string lower_hex(const void* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    auto p = static_cast<const uint8_t*>(data);
    std::string out(length * 2, '0');
    for (size_t i = 0; i < length; ++i) {
        // The byte 0x3A gives '3' from its high four bits and 'a' from its low four.
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return out;
}

std::string md5_hex(std::string_view data) {
    uint8_t d[16];
    md5(data.data(), data.size(), d);
    return lower_hex(d, sizeof d);
}

bool random_bytes(void* out, size_t n) {
    if (n > INT_MAX) return false;
    return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1;
}

}  // namespace wsclient
