// The encrypting and signing stream filters: blocks under a fresh AES key each, the key
// enciphered for the reader, and on the signing streams the block's signed digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qzrt/security.h"
#include "qzrt/streams.h"

namespace qzrt {

// Encrypts what is written, one block per flush: a fresh AES-128 key per block, itself
// encrypted with key_cipher. The ciphers are not owned.
class COutCryptStream : public IOutStreamFilter {
  public:
    COutCryptStream(IOutStreamBuf* inner, ICipher* key_cipher, std::size_t capacity,
                    int enc_type = 0);
    // plain_ points into plain_bytes_, so a copy would write into the original.
    COutCryptStream(const COutCryptStream&) = delete;
    COutCryptStream& operator=(const COutCryptStream&) = delete;
    void write(const void* bytes, std::size_t n) override;
    void flush() override;

  protected:
    ICipher* key_cipher_;
    std::vector<std::uint8_t> plain_bytes_;
    COutStreamBuf plain_;
    std::size_t capacity_;
    int enc_type_;
};

// As COutCryptStream, and each block carries the plaintext's digest signed with own_cipher.
class COutSignStream : public COutCryptStream {
  public:
    COutSignStream(IOutStreamBuf* inner, ICipher* peer_cipher, ICipher* own_cipher,
                   std::size_t capacity, int enc_type = 0, int digest_type = 0);
    void flush() override;

  private:
    ICipher* peer_cipher_;
    int digest_type_;
};

// Reads blocks written by COutCryptStream; key_cipher opens the block key.
class CInCryptStream : public IInStreamFilter {
  public:
    CInCryptStream(IInStreamBuf* inner, ICipher* key_cipher);
    void read(void* out, std::size_t n) override;

  protected:
    virtual void refill();
    // Reads fields 1 to 5 of a block and returns its plaintext and block cipher.
    std::vector<std::uint8_t> read_encrypted(IStreamReader& reader, ICipher& key_cipher,
                                             std::unique_ptr<CAes>& block_cipher);
    // Makes the block's plaintext the one read() delivers from.
    void adopt(std::vector<std::uint8_t> plaintext);

    ICipher* key_cipher_;
    std::vector<std::uint8_t> plain_bytes_;
    std::unique_ptr<CInStreamBuf> plain_;
    std::size_t remaining_ = 0;
};

// Reads blocks written by COutSignStream: own_cipher opens the block key, peer_cipher the
// signature. Delivers a block only after its signature and digest check out.
class CInSignStream : public CInCryptStream {
  public:
    CInSignStream(IInStreamBuf* inner, ICipher* peer_cipher, ICipher* own_cipher);

  protected:
    void refill() override;

  private:
    ICipher* peer_cipher_;
};

}  // namespace qzrt
