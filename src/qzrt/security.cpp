/*
 * Wraps OpenSSL's RSA, AES-CBC, digests and random bytes behind the cipher and digest classes.
 * CRsa funnels both directions through rsa_operation(), with the presence of a private key
 * choosing between signing and public-key encryption; CAes pads by hand and runs aes_cbc_run();
 * the digests share run_digest(). Buffers that do not fit surface as bad_call or overflow_error,
 * and library failures as openssl_error, which takes the earliest entry of the thread's error
 * queue. That is why the queue is cleared before OpenSSL work: an older entry would otherwise be
 * reported.
 */
#include "qzrt/security.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "qzrt/errors.h"
#include "qzrt/scratch.h"

namespace qzrt {

namespace {

// Fetched once: an implicit fetch on every call costs more than the cipher for small blocks.
const EVP_CIPHER* aes_cbc(int bits) {
    // The fetches run on first use, under the language's thread-safe static initialisation, and
    // their results are kept for the life of the process. A failed fetch stays null, which
    // aes_cbc_run() turns into openssl_error.
    static EVP_CIPHER* c128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    static EVP_CIPHER* c192 = EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr);
    static EVP_CIPHER* c256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    // Any size but 128 and 192 gives AES-256; the CAes constructor admits only these three.
    return bits == 128 ? c128 : bits == 192 ? c192 : c256;
}

const EVP_MD* md_by_name(int type) {
    static EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return type == 0 ? md5 : sha256;
}

struct ctx_deleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
    // BN_clear_free wipes the number before release, which matters for the private exponent.
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
template <class T>
using owned = std::unique_ptr<T, ctx_deleter>;

using detail::scratch;

bool pkcs1_padding(EVP_PKEY_CTX* c) {
    return EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) > 0;
}

// One RSA operation: run(ctx, to, &length, from, from_length) makes its result in `room`
// bytes of scratch, copied out when the caller's buffer holds it.
template <class Run>
int rsa_operation(EVP_PKEY* key, const char* name, const void* in, int in_length, void* out,
                  int out_capacity, std::size_t room, Run run) {
    if (in == nullptr || out == nullptr || in_length < 0 || out_capacity < 0)
        throw bad_call(name, EINVAL);
    ERR_clear_error();
    owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) throw openssl_error();
    // The result goes to scratch first, so in and out may be the same buffer, out stays untouched
    // on failure, and the bytes are wiped on the way out.
    scratch result(room);
    std::size_t length = result.bytes.size();
    if (!run(ctx.get(), result.bytes.data(), &length, static_cast<const unsigned char*>(in),
             static_cast<std::size_t>(in_length)))
        throw openssl_error();
    if (length > static_cast<std::size_t>(out_capacity)) throw bad_call(name, EINVAL);
    std::memcpy(out, result.bytes.data(), length);
    return static_cast<int>(length);
}

// length bytes through AES-CBC without OpenSSL's padding (the caller pads by hand); enc 1
// encrypts, 0 decrypts. The bytes written.
int aes_cbc_run(int bits, const unsigned char* key, const unsigned char* iv, int enc,
                const unsigned char* in, int length, unsigned char* out) {
    ERR_clear_error();
    owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = aes_cbc(bits);
    int len = 0, tail = 0;
    // Stops at the first failing step, so a null context or cipher is never used. With padding
    // off, length must be a multiple of 16, or the final step fails. in and out may be the same
    // buffer.
    if (!ctx || cipher == nullptr ||
        EVP_CipherInit_ex2(ctx.get(), cipher, key, iv, enc, nullptr) <= 0 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) <= 0 ||
        EVP_CipherUpdate(ctx.get(), out, &len, in, length) <= 0 ||
        EVP_CipherFinal_ex(ctx.get(), out + len, &tail) <= 0)
        throw openssl_error();
    return len + tail;
}

}  // namespace

std::unique_ptr<ICipher> ICipher::copy() const {
    throw std::runtime_error("Unsupport call ICipher.copy");
}

CRsa::CRsa(int bits) : ICipher("RSA"), has_private_(true) {
    ERR_clear_error();
    owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
        EVP_PKEY_generate(ctx.get(), &key_) <= 0)
        throw openssl_error();
}

// n, e and d are big-endian bytes; a null or empty d makes a public-only key, which later switches
// encrypt() and decrypt() to their public forms.
CRsa::CRsa(const void* n, int n_length, const void* e, int e_length, const void* d, int d_length)
    : ICipher("RSA"), has_private_(d != nullptr && d_length > 0) {
    ERR_clear_error();
    if (n == nullptr || n_length <= 0 || e == nullptr || e_length <= 0) {
        // Puts an entry on the cleared queue, so that openssl_error has something to take.
        ERR_raise(ERR_LIB_RSA, ERR_R_PASSED_INVALID_ARGUMENT);
        throw openssl_error();
    }
    owned<BIGNUM> bn_n(BN_bin2bn(static_cast<const unsigned char*>(n), n_length, nullptr));
    owned<BIGNUM> bn_e(BN_bin2bn(static_cast<const unsigned char*>(e), e_length, nullptr));
    owned<BIGNUM> bn_d(has_private_
                           ? BN_bin2bn(static_cast<const unsigned char*>(d), d_length, nullptr)
                           : nullptr);
    owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bn_n || !bn_e || (has_private_ && !bn_d) || !bld ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) ||
        (has_private_ && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bn_d.get())))
        throw openssl_error();
    // The builder keeps references to the pushed numbers, so bn_n, bn_e and bn_d must live until
    // this call has copied them.
    owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key_, has_private_ ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) <= 0)
        throw openssl_error();
}

// Takes ownership of key; the destructor frees it.
CRsa::CRsa(EVP_PKEY* key, bool has_private)
    : ICipher("RSA"), key_(key), has_private_(has_private) {}

CRsa::~CRsa() {
    EVP_PKEY_free(key_);
}

int CRsa::size() const {
    return EVP_PKEY_get_size(key_);
}

std::unique_ptr<ICipher> CRsa::copy() const {
    ERR_clear_error();
    EVP_PKEY* k = EVP_PKEY_dup(key_);
    if (k == nullptr) throw openssl_error();
    return std::unique_ptr<ICipher>(new CRsa(k, has_private_));
}

// A private key signs and a public key encrypts; either way the result is as long as the modulus.
// PKCS#1 v1.5 padding takes at least 11 bytes, so a 2048-bit key accepts up to 245 bytes and
// returns 256.
int CRsa::encrypt(const void* in, int in_length, void* out, int out_capacity) {
    auto run = [&](EVP_PKEY_CTX* c, unsigned char* to, std::size_t* n, const unsigned char* from,
                   std::size_t from_length) {
        // Signature form: type-1 padding over the raw bytes. Setting a digest here would add
        // its algorithm identifier, which the peer does not expect.
        if (has_private_)
            return EVP_PKEY_sign_init(c) > 0 && pkcs1_padding(c) &&
                   EVP_PKEY_sign(c, to, n, from, from_length) > 0;
        return EVP_PKEY_encrypt_init(c) > 0 && pkcs1_padding(c) &&
               EVP_PKEY_encrypt(c, to, n, from, from_length) > 0;
    };
    return rsa_operation(key_, "CRsa.encrypt", in, in_length, out, out_capacity,
                         static_cast<std::size_t>(size()), run);
}

// Mirror of encrypt(): a public key recovers what the private key signed, and a private key opens
// what the public key encrypted. The padding is removed, so the result is shorter than the
// modulus.
int CRsa::decrypt(const void* in, int in_length, void* out, int out_capacity) {
    auto run = [&](EVP_PKEY_CTX* c, unsigned char* to, std::size_t* n, const unsigned char* from,
                   std::size_t from_length) {
        if (!has_private_)
            return EVP_PKEY_verify_recover_init(c) > 0 && pkcs1_padding(c) &&
                   EVP_PKEY_verify_recover(c, to, n, from, from_length) > 0;
        if (EVP_PKEY_decrypt_init(c) <= 0 || !pkcs1_padding(c)) return false;
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
        // A padding failure must show as a failure, not as a random key.
        unsigned int implicit = 0;
        OSSL_PARAM p[] = {
            OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &implicit),
            OSSL_PARAM_construct_end()};
        if (EVP_PKEY_CTX_set_params(c, p) <= 0) return false;
#endif
        return EVP_PKEY_decrypt(c, to, n, from, from_length) > 0;
    };
    // The provider may write up to the key size whatever length it is told.
    const auto room = static_cast<std::size_t>(std::max(in_length, size()));
    return rsa_operation(key_, "CRsa.decrypt", in, in_length, out, out_capacity, room, run);
}

std::string CRsa::part(const char* param) const {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key_, param, &bn) <= 0 || bn == nullptr) {
        ERR_clear_error();  // an absent part is not an error
        return {};
    }
    owned<BIGNUM> guard(bn);
    // BN_num_bytes counts without leading zeros, so a part can be shorter than the key size; 65537
    // gives the 3 bytes 01 00 01.
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// out must have room for the whole part, as no capacity is passed: 256 bytes for a 2048-bit
// modulus. An absent part copies nothing and answers 0.
int CRsa::save(const char* param, void* out, const char* op) const {
    if (out == nullptr) throw bad_call(op, EINVAL);
    std::string bytes = part(param);
    std::memcpy(out, bytes.data(), bytes.size());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return static_cast<int>(bytes.size());
}

int CRsa::saven(void* out) const {
    return save(OSSL_PKEY_PARAM_RSA_N, out, "CRsa.saven");
}
int CRsa::saved(void* out) const {
    // Without a private exponent the answer is 0 and out stays untouched, but a null out still
    // throws.
    return has_private_ ? save(OSSL_PKEY_PARAM_RSA_D, out, "CRsa.saved")
                        : (out ? 0 : throw bad_call("CRsa.saved", EINVAL));
}
int CRsa::savee(void* out) const {
    return save(OSSL_PKEY_PARAM_RSA_E, out, "CRsa.savee");
}
std::string CRsa::modulus_bytes() const {
    return part(OSSL_PKEY_PARAM_RSA_N);
}
std::string CRsa::exponent_bytes() const {
    return part(OSSL_PKEY_PARAM_RSA_E);
}

CAes::CAes(const void* key, int bits, const void* iv) : ICipher("Aes-cbc"), bits_(bits) {
    if (key == nullptr || (bits != 128 && bits != 192 && bits != 256))
        throw bad_call("CAes.CAes", EINVAL);
    std::memcpy(key_, key, static_cast<std::size_t>(bits / 8));
    if (iv != nullptr) std::memcpy(iv_, iv, sizeof iv_);
}

int CAes::encrypt(const void* in, int in_length, void* out, int out_capacity) {
    if (in == nullptr || out == nullptr || in_length <= 0 || out_capacity <= 0)
        throw bad_call("CAes.encrypt", EINVAL);
    // Padding is always added: 5 bytes get 11 more, and 16 bytes get a full block of 16, so
    // decrypt() can rely on finding it. The sum is long long because in_length near INT_MAX would
    // overflow int.
    const int pad = 16 - in_length % 16;
    const long long total = static_cast<long long>(in_length) + pad;
    if (out_capacity < total) throw std::overflow_error("CAes.encrypt");
    auto* o = static_cast<unsigned char*>(out);
    // memmove, since callers may pass the same buffer as in and out.
    std::memmove(o, in, static_cast<std::size_t>(in_length));
    std::memset(o + in_length, pad, static_cast<std::size_t>(pad));
    return aes_cbc_run(bits_, key_, iv_, 1, o, static_cast<int>(total), o);
}

int CAes::decrypt(const void* in, int in_length, void* out, int out_capacity) {
    if (in == nullptr || out == nullptr || in_length <= 0 || in_length % 16 != 0 ||
        out_capacity <= 0)
        throw bad_call("CAes.decrypt", EINVAL);
    // The capacity must cover the padded input, not just the plaintext, because the padding is
    // decrypted into out too.
    if (out_capacity < in_length) throw std::overflow_error("CAes.decrypt");
    auto* o = static_cast<unsigned char*>(out);
    aes_cbc_run(bits_, key_, iv_, 0, static_cast<const unsigned char*>(in), in_length, o);
    // The last byte tells the padding length: 32 bytes ending in 5 leave 27, while 16 bytes ending
    // in 16 leave an empty text. A value of 0 or above 16 gives EBADMSG, by which time out has
    // already been written.
    const int pad = o[in_length - 1];
    if (pad == 0 || pad > 16 || pad > in_length) throw bad_call("CAes.decrypt", EBADMSG);
    return in_length - pad;
}

namespace {
int run_digest(int type, int size, const char* op, const void* in, int in_length, void* out,
               int out_capacity) {
    if (in == nullptr || out == nullptr || in_length < 0 || out_capacity < size)
        throw bad_call(op, EINVAL);
    ERR_clear_error();
    unsigned int len = 0;
    const EVP_MD* md = md_by_name(type);
    if (md == nullptr || EVP_Digest(in, static_cast<std::size_t>(in_length),
                                    static_cast<unsigned char*>(out), &len, md, nullptr) <= 0)
        throw openssl_error();
    return static_cast<int>(len);
}
}  // namespace

int CMd5::digest(const void* in, int in_length, void* out, int out_capacity) {
    return run_digest(0, size(), "CMd5.digest", in, in_length, out, out_capacity);
}

int CSha256::digest(const void* in, int in_length, void* out, int out_capacity) {
    return run_digest(1, size(), "CSha256.digest", in, in_length, out, out_capacity);
}

// These numbers travel in signed blocks, so an existing one must keep its meaning; an unknown type
// from a peer throws here.
std::unique_ptr<IMessageDigest> create_digest(int type) {
    if (type == 0) return std::make_unique<CMd5>();
    if (type == 1) return std::make_unique<CSha256>();
    throw std::runtime_error("Unknown MessageDigest type (" + std::to_string(type) + ")");
}

RandomBytes::RandomBytes(std::size_t length) : bytes_(length) {
    ERR_clear_error();
    // Tries up to 8 times to seed the generator; if it is still unseeded, RAND_bytes below reports
    // the failure.
    for (int i = 0; i < 8 && RAND_status() != 1; ++i) RAND_poll();
    std::size_t done = 0;
    while (done < length) {
        // RAND_bytes takes an int, so larger requests go in steps of at most INT_MAX; length 0
        // skips the loop.
        const int step = static_cast<int>(std::min<std::size_t>(length - done, INT_MAX));
        if (RAND_bytes(bytes_.data() + done, step) != 1) throw openssl_error();
        done += static_cast<std::size_t>(step);
    }
}

RandomBytes::~RandomBytes() {
    // OPENSSL_cleanse is used because a plain memset before release may be optimised away.
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

}  // namespace qzrt
