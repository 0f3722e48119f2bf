#include "wsclient/slot_calls.h"

#include <cstdint>

#include "sdk/qzmodule.h"
#include "wsclient/crypto.h"
#include "wsclient/services.h"

namespace wsclient {
namespace {

// Cipher, hex and digest helpers.

qz_bool s_aes_encrypt(const void* in, void* out, int32_t length, const uint8_t key[16]) {
    if (!in || !out || !key || length < 0) return 0;
    return aes_encrypt(in, out, static_cast<size_t>(length), key) ? 1 : 0;
}
qz_bool s_aes_decrypt(const void* in, void* out, int32_t length, const uint8_t key[16]) {
    if (!in || !out || !key || length < 0) return 0;
    return aes_decrypt(in, out, static_cast<size_t>(length), key) ? 1 : 0;
}

qz_bool s_to_hex(const void* data, int32_t length, char* out, int32_t capacity) {
    if (length < 0 || static_cast<int64_t>(capacity) < 2 * static_cast<int64_t>(length)) return 0;
    if (length > 0 && (!data || !out)) return 0;
    static const char digits[] = "0123456789ABCDEF";
    auto p = static_cast<const uint8_t*>(data);
    for (int32_t i = 0; i < length; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return 1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

qz_bool s_from_hex(const char* text, int32_t length, void* out, int32_t capacity) {
    if (length < 0 || length % 2 != 0 || capacity < length / 2) return 0;
    if (length > 0 && (!text || !out)) return 0;
    auto o = static_cast<uint8_t*>(out);
    for (int32_t i = 0; i < length; i += 2) {
        int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return 0;
        o[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return 1;
}

void s_md5(const void* data, int32_t length, uint8_t out16[16]) {
    if (!out16 || length < 0 || (!data && length > 0)) return;
    md5(data, static_cast<size_t>(length), out16);
}

int32_t s_aes_padded_length(int32_t n) {
    int64_t padded = (static_cast<int64_t>(n) / 16 + 1) * 16;
    return padded > INT32_MAX ? -1 : static_cast<int32_t>(padded);
}

}  // namespace

void install_cipher_slots() {
    install_service<QZ_SLOT_AES_ENCRYPT>(s_aes_encrypt);
    install_service<QZ_SLOT_AES_DECRYPT>(s_aes_decrypt);
    install_service<QZ_SLOT_TO_HEX>(s_to_hex);
    install_service<QZ_SLOT_FROM_HEX>(s_from_hex);
    install_service<QZ_SLOT_MD5>(s_md5);
    install_service<QZ_SLOT_AES_PADDED_LENGTH>(s_aes_padded_length);
}

}  // namespace wsclient
