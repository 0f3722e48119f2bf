/*
 * Cuts a byte stream into blocks that are enciphered on the way out and opened on the way in.
 * Writers gather plaintext in plain_ and each flush() emits type, wrapped key length, wrapped key,
 * data length and data; the signing writer appends digest type, signature length and signature.
 * Readers pull one whole block through refill() when read() runs short, and adopt() hands its
 * plaintext to read(). Both ends must agree on this field order, as nothing in a block marks where
 * a field begins.
 */
#include "qzrt/protected_streams.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <utility>

#include "qzrt/errors.h"
#include "qzrt/scratch.h"

namespace qzrt {

using detail::scratch;

// Output streams. Each flush builds the whole block before writing any of it, so a failure
// leaves nothing half-written in the inner buffer.

COutCryptStream::COutCryptStream(IOutStreamBuf* inner, ICipher* key_cipher, std::size_t capacity,
                                 int enc_type)
    : IOutStreamFilter(inner),
      key_cipher_(key_cipher),
      plain_bytes_(capacity),
      plain_(plain_bytes_.data(), capacity),
      capacity_(capacity),
      enc_type_(enc_type) {
    // Sizes are passed on as int, and a block grows by up to 16 bytes of padding, so the limit
    // keeps length + 16 within int.
    if (capacity > static_cast<std::size_t>(INT_MAX - 32))
        throw std::length_error("COutCryptStream capacity");
}

void COutCryptStream::write(const void* bytes, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    // Fills the block, flushes and goes on: with capacity 10, 7 bytes held and 5 coming, 3
    // complete the block and 2 start the next. A block that is exactly full waits for the next
    // write or flush.
    while (capacity_ - plain_.size() < n) {
        const std::size_t room = capacity_ - plain_.size();
        if (room > 0) {
            plain_.write(b, room);
            b += room;
            n -= room;
        }
        flush();
    }
    plain_.write(b, n);
}

namespace {

// What both output streams send of a block first: its AES key enciphered for the reader, and
// the block's bytes under that key.
struct SealedBlock {
    SealedBlock(ICipher& key_cipher, const RandomBytes& block_key, CAes& aes,
                const std::uint8_t* plain, int length)
        : data(static_cast<std::size_t>(length) + 16) {
        key_length = key_cipher.encrypt(block_key.data(), 16, key, sizeof key);
        // length + 16 suffices, since AES padding adds 1 to 16 bytes.
        data_length = aes.encrypt(plain, length, data.data(), length + 16);
    }
    void write(IStreamWriter& w, int enc_type) const {
        w.write_int(enc_type);
        w.write_int(key_length);
        w.write(key, static_cast<std::size_t>(key_length));
        w.write_int(data_length);
        w.write(data.data(), static_cast<std::size_t>(data_length));
    }

    std::uint8_t key[512];
    int key_length = 0;
    std::vector<std::uint8_t> data;
    int data_length = 0;
};

}  // namespace

void COutCryptStream::flush() {
    const int m = static_cast<int>(plain_.size());
    // An empty flush throws, with the error CAes::encrypt gives for zero length.
    if (m == 0) throw bad_call("CAes.encrypt", EINVAL);
    RandomBytes block_key(16);
    CAes aes(block_key.data(), 128);
    SealedBlock sealed(*key_cipher_, block_key, aes, plain_bytes_.data(), m);
    IStreamWriter w(inner_);
    sealed.write(w, enc_type_);
    inner_->flush();
    // Reached only when the inner flush succeeded; after an exception the plaintext is still held.
    plain_.reset();
}

COutSignStream::COutSignStream(IOutStreamBuf* inner, ICipher* peer_cipher, ICipher* own_cipher,
                               std::size_t capacity, int enc_type, int digest_type)
    : COutCryptStream(inner, own_cipher, capacity, enc_type),
      peer_cipher_(peer_cipher),
      digest_type_(digest_type) {}

void COutSignStream::flush() {
    const int m = static_cast<int>(plain_.size());
    if (m == 0) throw bad_call("CAes.encrypt", EINVAL);
    RandomBytes block_key(16);
    CAes aes(block_key.data(), 128);
    SealedBlock sealed(*peer_cipher_, block_key, aes, plain_bytes_.data(), m);

    // The signature must fit the 512-byte buffer with its AES padding: this bounds the own
    // key at 511 bytes of modulus.
    auto md = create_digest(digest_type_);
    std::uint8_t sig[512];
    md->digest(plain_bytes_.data(), m, sig, sizeof sig);
    // Both steps work in place. With SHA-256 and a 2048-bit CRsa key the 32-byte digest becomes
    // 256 bytes, then 272 with AES padding.
    int s = key_cipher_->encrypt(sig, md->size(), sig, sizeof sig);
    s = aes.encrypt(sig, s, sig, sizeof sig);

    IStreamWriter w(inner_);
    sealed.write(w, enc_type_);
    w.write_int(md->type());
    w.write_int(s);
    w.write(sig, static_cast<std::size_t>(s));
    inner_->flush();
    plain_.reset();
}

// Input streams.

CInCryptStream::CInCryptStream(IInStreamBuf* inner, ICipher* key_cipher)
    : IInStreamFilter(inner), key_cipher_(key_cipher) {}

void CInCryptStream::read(void* out, std::size_t n) {
    auto* o = static_cast<std::uint8_t*>(out);
    // Hands out what the block still holds before fetching another: with 3 bytes left and 5
    // wanted, 3 come from here and 2 from the next block. A block of empty plaintext just makes
    // the loop refill again.
    while (remaining_ < n) {
        if (remaining_ > 0) {
            plain_->read(o, remaining_);
            o += remaining_;
            n -= remaining_;
            remaining_ = 0;
        }
        refill();
    }
    // plain_ is null until the first refill, so a read of 0 bytes must end here.
    if (n == 0) return;
    plain_->read(o, n);
    remaining_ -= n;
}

void CInCryptStream::refill() {
    IStreamReader r(inner_);
    std::unique_ptr<CAes> aes;
    adopt(read_encrypted(r, *key_cipher_, aes));
}

std::vector<std::uint8_t> CInCryptStream::read_encrypted(IStreamReader& r, ICipher& key_cipher,
                                                         std::unique_ptr<CAes>& block_cipher) {
    if (r.read_int() != 0) throw std::runtime_error("Unknown encrypt type");

    // Lengths come from the peer: read_bytes allocates only what actually arrives, and a
    // negative length reaches the cipher, which refuses it.
    const std::int32_t k_length = r.read_int();
    const std::vector<std::uint8_t> wrapped = r.read_bytes(k_length > 0 ? k_length : 0);
    scratch key(static_cast<std::size_t>(std::max(k_length, 512)));
    const int k = key_cipher.decrypt(wrapped.data(), k_length, key.bytes.data(),
                                     static_cast<int>(key.bytes.size()));
    // k counts bytes: 16 gives 128 bits, and a length other than 16, 24 or 32 makes the CAes
    // constructor throw.
    block_cipher = std::make_unique<CAes>(key.bytes.data(), k * 8);

    const std::int32_t d_length = r.read_int();
    const std::vector<std::uint8_t> data = r.read_bytes(d_length > 0 ? d_length : 0);
    std::vector<std::uint8_t> plain(data.size());
    const int p =
        block_cipher->decrypt(data.data(), d_length, plain.data(), static_cast<int>(plain.size()));
    plain.resize(static_cast<std::size_t>(p));
    return plain;
}

void CInCryptStream::adopt(std::vector<std::uint8_t> plaintext) {
    plain_bytes_ = std::move(plaintext);
    plain_ = std::make_unique<CInStreamBuf>(plain_bytes_.data(), plain_bytes_.size());
    remaining_ = plain_bytes_.size();
}

CInSignStream::CInSignStream(IInStreamBuf* inner, ICipher* peer_cipher, ICipher* own_cipher)
    : CInCryptStream(inner, own_cipher), peer_cipher_(peer_cipher) {}

void CInSignStream::refill() {
    IStreamReader r(inner_);
    std::unique_ptr<CAes> aes;
    std::vector<std::uint8_t> plain = read_encrypted(r, *key_cipher_, aes);

    auto md = create_digest(r.read_int());
    const std::int32_t s_length = r.read_int();
    std::vector<std::uint8_t> sig = r.read_bytes(s_length > 0 ? s_length : 0);
    const int s = aes->decrypt(sig.data(), s_length, sig.data(), static_cast<int>(sig.size()));

    std::uint8_t opened[512];
    int o = 0;
    try {
        o = peer_cipher_->decrypt(sig.data(), s, opened, sizeof opened);
    } catch (const openssl_error&) {
        throw invalid_cert("");
    }
    // Settles that opened holds a full digest before the comparison reads md->size() bytes of it.
    if (o != md->size()) throw invalid_cert("");

    std::uint8_t digest[64];
    // An empty vector's data() may be null, which digest() refuses, so the address of a real byte
    // goes instead; with length 0 it is not read.
    const std::uint8_t empty = 0;
    md->digest(plain.empty() ? &empty : plain.data(), static_cast<int>(plain.size()), digest,
               sizeof digest);
    if (CRYPTO_memcmp(digest, opened, static_cast<std::size_t>(md->size())) != 0)
        throw invalid_sign("");
    // Last, so read() never sees plaintext whose signature failed.
    adopt(std::move(plain));
}

}  // namespace qzrt
