/*
 * Wraps OpenSSL calls so that byte strings go in and come out, and a failing library call becomes
 * an exception instead of a partial result. Both AES directions run through one helper and differ
 * only in a flag, and the MD5 digest becomes text through hex. Nothing is kept between calls, so
 * they need no order.
 */
#include "server/net/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace qzserver {

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    if (n > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        // Throwing keeps the zero-filled string from reaching a caller as if it were random.
        throw std::runtime_error("no random bytes");
    }
    return out;
}

namespace {

std::string aes_cbc(std::string_view key16, std::string_view data, bool encrypt) {
    // With padding off the input must be whole blocks: 32 bytes pass, 20 throw.
    if (key16.size() != 16 || data.size() % 16 != 0) throw std::invalid_argument("aes block size");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    unsigned char iv[16] = {};
    auto key = reinterpret_cast<const unsigned char*>(key16.data());
    // One spare block, since EVP_CipherUpdate may write up to a block more than it was given; the
    // resize below cuts it off.
    std::string out(data.size() + 16, '\0');
    int n = 0;
    int tail = 0;
    // A null context ends the chain before it is used. Padding is turned off before the final
    // call, which would otherwise add a block when encrypting and expect padding when decrypting.
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) !=
            1) {
        throw std::runtime_error("aes failed");
    }
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

}  // namespace

std::string aes128_cbc_decrypt(std::string_view key16, std::string_view data) {
    return aes_cbc(key16, data, false);
}

std::string aes128_cbc_encrypt(std::string_view key16, std::string_view data) {
    return aes_cbc(key16, data, true);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len)) {
        throw std::runtime_error("hmac failed");
    }
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string pbkdf2_sha256(std::string_view secret, std::string_view salt, int iterations) {
    // The size of this string sets how many bytes are derived: 32, one SHA-256 output.
    std::string out(32, '\0');
    if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(out.size()),
                          reinterpret_cast<unsigned char*>(out.data())) != 1) {
        throw std::runtime_error("pbkdf2 failed");
    }
    return out;
}

std::string md5_hex(std::string_view data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("md5 failed");
    }
    return hex(std::string_view(reinterpret_cast<char*>(d), len));
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that 0xAF gives the indices 10 and 15; a negative char would index before the
    // table.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

bool equal_secret(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads a.size() bytes from both sides, so the sizes must match before it runs.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qzserver
