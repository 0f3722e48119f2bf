/*
 * Tests the AES, digest, random and RSA classes on their own, below the stream layer. Where it
 * can, it compares results with something independent of the class under test, such as direct
 * OpenSSL calls, known digests or plain modular arithmetic, because a round trip alone would hide
 * a mistake made the same way in both directions. The RSA cases share one generated pair and turn
 * on whether a key has its private part, which selects signing or public encryption. Failure cases
 * also pin the exception type and often the operation name, since callers can tell errors apart by
 * them.
 */
#include "qzrt/security.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <functional>

#include <memory>

#include "helpers.h"
#include "qzrt/errors.h"

using namespace qzrt;
using namespace qzrt_test;

namespace {

const std::uint8_t key16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Reference AES-128-CBC with the library's own standard padding.
bytes reference_cbc(const bytes& plain, bool pad) {
    // With `pad` false the input must be a multiple of 16, or the final step fails. That mode
    // encrypts the bytes as given, which lets a test choose the last plaintext byte freely.
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    const std::uint8_t iv[16] = {};
    EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key16, iv);
    EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0);
    bytes out(plain.size() + 16);
    int n = 0, t = 0;
    EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    // Appends after the `n` bytes already produced; with padding on, this call emits the last
    // block, hence the 16 spare bytes in `out`.
    EVP_EncryptFinal_ex(c, out.data() + n, &t);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<std::size_t>(n + t));
    return out;
}

// Passes on only the modulus and exponent, so the new key reports no private part and its encrypt
// and decrypt switch to the public operations.
std::unique_ptr<CRsa> public_part(const CRsa& k) {
    const std::string n = k.modulus_bytes(), e = k.exponent_bytes();
    return std::make_unique<CRsa>(n.data(), static_cast<int>(n.size()), e.data(),
                                  static_cast<int>(e.size()));
}

}  // namespace

TEST(QzrtAes, PadsEveryLengthAndRoundTrips) {
    // The lengths sit on both sides of block edges: 15 pads to 16, while 16 gains a whole block
    // and 17 fills up its second, both giving 32. The result never exceeds `n + 16`, the size
    // given to `enc`.
    for (int n : {1, 15, 16, 17, 31, 32, 100}) {
        CAes aes(key16, 128);
        bytes plain(static_cast<std::size_t>(n), 0x5a);
        bytes enc(static_cast<std::size_t>(n) + 16);
        const int e = aes.encrypt(plain.data(), n, enc.data(), static_cast<int>(enc.size()));
        EXPECT_EQ(e, (n / 16 + 1) * 16) << n;
        enc.resize(static_cast<std::size_t>(e));
        EXPECT_EQ(enc, reference_cbc(plain, true)) << n;  // the pad rule is PKCS#7
        bytes again(enc.size());
        aes.encrypt(plain.data(), n, again.data(), static_cast<int>(again.size()));
        EXPECT_EQ(again, enc) << "IV must not chain between calls";
        // Sized by the ciphertext rather than by `n`, because decrypt wants room for the padded
        // length.
        bytes dec(enc.size());
        EXPECT_EQ(aes.decrypt(enc.data(), e, dec.data(), static_cast<int>(dec.size())), n);
        EXPECT_EQ(bytes(dec.begin(), dec.begin() + n), plain);
    }
    for (int bits : {192, 256}) {
        // Long enough for both key sizes; a 192-bit key uses the first 24 bytes.
        std::uint8_t k[32] = {9};
        CAes aes(k, bits);
        std::uint8_t out[32], back[32];
        ASSERT_EQ(aes.encrypt("hello", 5, out, 32), 16);
        EXPECT_EQ(aes.decrypt(out, 16, back, 32), 5);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 5), "hello");
    }
}

TEST(QzrtAes, RefusesBadArgumentsAndShortBuffers) {
    try {
        CAes bad(key16, 100);
        ADD_FAILURE();
    } catch (const bad_call& e) {
        EXPECT_STREQ(e.operation(), "CAes.CAes");
        EXPECT_EQ(e.error_number(), EINVAL);
    }
    EXPECT_THROW(CAes(nullptr, 128), bad_call);
    CAes aes(key16, 128);
    std::uint8_t buf[64];
    struct {
        const char* what;
        std::function<void()> call;
    } bad_args[] = {
        {"empty input", [&] { aes.encrypt(buf, 0, buf, 64); }},
        {"no output", [&] { aes.encrypt(buf, 4, nullptr, 64); }},
        {"odd ciphertext", [&] { aes.decrypt(buf, 15, buf, 64); }},
        {"no ciphertext", [&] { aes.decrypt(buf, 0, buf, 64); }},
    };
    for (const auto& c : bad_args) EXPECT_THROW(c.call(), bad_call) << c.what;
    try {
        // Sixteen bytes encrypt to 32, so 31 is one short. Lack of room raises overflow_error,
        // which keeps it distinct from the bad_call used for invalid arguments.
        aes.encrypt(buf, 16, buf, 31);
        ADD_FAILURE();
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "CAes.encrypt");
    }
    try {
        // Refused whatever `buf` contains, so size the output by the ciphertext and not by the
        // plaintext expected from it.
        aes.decrypt(buf, 32, buf, 16);
        ADD_FAILURE();
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "CAes.decrypt");
    }
    // Unlike the RSA class, this cipher cannot be duplicated through the common interface.
    EXPECT_THROW(aes.copy(), std::runtime_error);
}

TEST(QzrtAes, LastByteMustBeAPadCount) {
    // Valid counts run from 1 to 16, and the plaintext length is the size minus the count: 16 - 1
    // gives 15, 32 - 16 gives 16, and 16 - 16 gives an empty result that is not an error. The
    // bytes before the last stay 0x33, so the accepted rows also show that decrypt does not
    // require them to repeat the count.
    struct {
        std::uint8_t last;
        std::size_t size;
        int result;  // -1: refused
    } cases[] = {{0, 16, -1}, {17, 16, -1}, {255, 32, -1}, {16, 16, 0}, {1, 16, 15}, {16, 32, 16}};
    for (const auto& c : cases) {
        bytes plain(c.size, 0x33);
        plain.back() = c.last;
        const bytes enc = reference_cbc(plain, false);
        CAes aes(key16, 128);
        bytes out(enc.size());
        if (c.result < 0) {
            EXPECT_THROW(aes.decrypt(enc.data(), static_cast<int>(enc.size()), out.data(),
                                     static_cast<int>(out.size())),
                         bad_call)
                << int(c.last);
        } else {
            EXPECT_EQ(aes.decrypt(enc.data(), static_cast<int>(enc.size()), out.data(),
                                  static_cast<int>(out.size())),
                      c.result);
        }
    }
}

TEST(QzrtDigests, KnownValuesAndBadArguments) {
    std::uint8_t out[32];
    auto md5 = create_digest(0);
    auto sha = create_digest(1);
    EXPECT_EQ(md5->name(), "MD5");
    EXPECT_EQ(md5->size(), 16);
    EXPECT_EQ(sha->type(), 1);
    md5->digest("abc", 3, out, 32);
    EXPECT_EQ(to_hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
    sha->digest("abc", 3, out, 32);
    EXPECT_EQ(to_hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    try {
        // SHA-256 needs 32 bytes, so 16 is refused rather than filled with a shortened digest.
        sha->digest("abc", 3, out, 16);
        ADD_FAILURE();
    } catch (const bad_call& e) {
        EXPECT_STREQ(e.operation(), "CSha256.digest");
    }
    try {
        create_digest(2);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown MessageDigest type (2)");
    }
}

TEST(QzrtRandom, BlocksDiffer) {
    RandomBytes a(32), b(32);
    EXPECT_EQ(a.size(), 32u);
    // Two 32-byte blocks match by chance once in 2^256, so equality means the generator repeats
    // itself. This says nothing more about its quality.
    EXPECT_NE(bytes(a.data(), a.data() + 32), bytes(b.data(), b.data() + 32));
}

// Key generation is slow, so one pair serves every test in the suite; treat it as read-only.
class QzrtRsa : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { pair_ = new CRsa(1024); }
    static void TearDownTestSuite() { delete pair_; }
    static CRsa* pair_;
};
CRsa* QzrtRsa::pair_ = nullptr;

TEST_F(QzrtRsa, PrivatePartSelectsSigningAndOpening) {
    CRsa& pair = *pair_;
    auto pub = public_part(pair);
    // Asserted rather than expected: the rest of the test has no meaning if either key is of the
    // wrong kind.
    ASSERT_TRUE(pair.has_private());
    ASSERT_FALSE(pub->has_private());
    EXPECT_EQ(pair.size(), 128);
    EXPECT_EQ(pair.name(), "RSA");

    // Key pair: encrypt signs, and the public key opens it to exactly the signed bytes.
    std::uint8_t digest[16];
    create_digest(0)->digest("body", 4, digest, 16);
    std::uint8_t sig[128], opened[128];
    ASSERT_EQ(pair.encrypt(digest, 16, sig, 128), 128);
    EXPECT_EQ(pub->decrypt(sig, 128, opened, 128), 16);  // no algorithm identifier
    EXPECT_EQ(bytes(opened, opened + 16), bytes(digest, digest + 16));

    // The signature is type-1 padding: 00 01 ff .. ff 00 digest.
    const std::string n = pair.modulus_bytes();
    {
        // Opening with our own class cannot show the padding; recompute it with BN math.
        std::uint8_t raw[128];
        BIGNUM* s = BN_bin2bn(sig, 128, nullptr);
        BIGNUM* m = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                              static_cast<int>(n.size()), nullptr);
        const std::string e_bytes = pair.exponent_bytes();
        BIGNUM* e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e_bytes.data()),
                              static_cast<int>(e_bytes.size()), nullptr);
        BIGNUM* r = BN_new();
        BN_CTX* bc = BN_CTX_new();
        BN_mod_exp(r, s, e, m, bc);
        // The padded form keeps leading zero bytes. A plain conversion would drop the leading 00
        // and shift every index checked below.
        ASSERT_EQ(BN_bn2binpad(r, raw, 128), 128);
        EXPECT_EQ(raw[0], 0);
        EXPECT_EQ(raw[1], 1);
        // The 128 bytes split into 00 01, then 109 bytes of ff at indices 2 to 110, a 00 at 111
        // and the 16-byte digest from 112.
        for (int i = 2; i < 128 - 17; ++i) ASSERT_EQ(raw[i], 0xff) << i;
        EXPECT_EQ(raw[128 - 17], 0);
        EXPECT_EQ(bytes(raw + 128 - 16, raw + 128), bytes(digest, digest + 16));
        BN_free(s), BN_free(m), BN_free(e), BN_free(r), BN_CTX_free(bc);
    }

    // Public key: encrypt is public encryption, which only the pair's decrypt opens.
    std::uint8_t enc[128], back[128];
    ASSERT_EQ(pub->encrypt(key16, 16, enc, 128), 128);
    EXPECT_EQ(pair.decrypt(enc, 128, back, 128), 16);
    EXPECT_EQ(bytes(back, back + 16), bytes(key16, key16 + 16));
    // A key without a private part looks for signature padding, which data encrypted for the pair
    // does not have.
    EXPECT_THROW(pub->decrypt(enc, 128, back, 128), openssl_error);  // not a signature
    EXPECT_THROW(pair.decrypt(sig, 128, back, 128), openssl_error);  // not an encryption
}

TEST_F(QzrtRsa, CopiesAndSavedPartsKeepTheKey) {
    CRsa& pair = *pair_;
    // `d` can be as long as the modulus, while the exponent 010001 takes three of its eight bytes.
    std::uint8_t n[128], d[128], e[8];
    const int nl = pair.saven(n), dl = pair.saved(d), el = pair.savee(e);
    EXPECT_EQ(nl, 128);
    EXPECT_GT(dl, 0);
    EXPECT_EQ(bytes(e, e + el), hex("010001"));
    CRsa rebuilt(n, nl, e, el, d, dl);
    EXPECT_TRUE(rebuilt.has_private());

    auto copy = pair.copy();
    auto pub = public_part(pair);
    // The cast gives both list entries the same pointer type, which the braced list needs.
    for (ICipher* signer : {static_cast<ICipher*>(&rebuilt), copy.get()}) {
        std::uint8_t sig[128], opened[128];
        signer->encrypt("0123456789abcdef", 16, sig, 128);
        // Opening with the original's public part proves that each signer still holds the same
        // private key, not merely a working one.
        ASSERT_EQ(pub->decrypt(sig, 128, opened, 128), 16);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(opened), 16), "0123456789abcdef");
    }
    auto pub_copy = pub->copy();
    EXPECT_FALSE(static_cast<CRsa&>(*pub_copy).has_private());
    // A key without a private part reports zero bytes instead of throwing; a null buffer does
    // throw, as the next test shows.
    EXPECT_EQ(pub->saved(d), 0);
    EXPECT_EQ(pub->modulus_bytes(), pair.modulus_bytes());
}

TEST_F(QzrtRsa, BadArgumentsAndSmallOutputs) {
    CRsa& pair = *pair_;
    std::uint8_t buf[256];
    // The output case gives 127 bytes for a 16-byte input: the result is always as long as the
    // modulus, 128. Here a short buffer counts as a bad argument, whereas the AES class raises
    // overflow_error.
    struct {
        const char* op;
        std::function<void()> call;
    } cases[] = {
        {"CRsa.saven", [&] { pair.saven(nullptr); }},
        {"CRsa.saved", [&] { pair.saved(nullptr); }},
        {"CRsa.savee", [&] { pair.savee(nullptr); }},
        {"CRsa.encrypt", [&] { pair.encrypt(nullptr, 16, buf, 256); }},
        {"CRsa.encrypt", [&] { pair.encrypt(buf, -1, buf, 256); }},
        {"CRsa.encrypt", [&] { pair.encrypt(buf, 16, buf, 127); }},  // output must fit
        {"CRsa.decrypt", [&] { pair.decrypt(buf, 16, nullptr, 256); }},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.op;
        } catch (const bad_call& e) {
            EXPECT_STREQ(e.operation(), c.op);
            EXPECT_EQ(e.error_number(), EINVAL) << c.op;
        }
    }
    EXPECT_THROW(CRsa(nullptr, 0, "\x01", 1), openssl_error);
    // Signature padding takes at least 11 bytes, so this key signs at most 117. The length passes
    // the class's own argument checks and fails inside OpenSSL, hence the other exception type.
    EXPECT_THROW(pair.encrypt(buf, 200, buf, 256), openssl_error);  // too long to sign
}
