// RSA and AES ciphers, digests and random bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qzrt/dynamic.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace qzrt {

class ISecurity {
  public:
    explicit ISecurity(std::string name) : name_(std::move(name)) {}
    virtual ~ISecurity() = default;
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

class ICipher : public ISecurity {
  public:
    using ISecurity::ISecurity;
    // Both return the output length.
    virtual int encrypt(const void* in, int in_length, void* out, int out_capacity) = 0;
    virtual int decrypt(const void* in, int in_length, void* out, int out_capacity) = 0;
    virtual std::unique_ptr<ICipher> copy() const;
};

// RSA with PKCS#1 v1.5 padding. With the private part, encrypt signs (type-1 padding over the
// raw bytes) and decrypt is private decryption; without it, encrypt is public encryption and
// decrypt opens a signature. Outputs never exceed out_capacity.
class CRsa : public ICipher {
  public:
    // A new key pair, public exponent 65537.
    explicit CRsa(int bits);
    // From big-endian unsigned numbers; the private part only when d is given with length > 0.
    CRsa(const void* n, int n_length, const void* e, int e_length, const void* d = nullptr,
         int d_length = 0);
    ~CRsa() override;
    CRsa(const CRsa&) = delete;
    CRsa& operator=(const CRsa&) = delete;

    int encrypt(const void* in, int in_length, void* out, int out_capacity) override;
    int decrypt(const void* in, int in_length, void* out, int out_capacity) override;
    // Keeps every part of the key, CRT factors included.
    std::unique_ptr<ICipher> copy() const override;

    bool has_private() const { return has_private_; }
    // Modulus length in bytes.
    int size() const;

    // Write the part big-endian into out (which must hold size() bytes); 0 when absent.
    int saven(void* out) const;
    int saved(void* out) const;
    int savee(void* out) const;
    std::string modulus_bytes() const;
    std::string exponent_bytes() const;

  private:
    CRsa(EVP_PKEY* key, bool has_private);
    std::string part(const char* param) const;
    int save(const char* param, void* out, const char* op) const;

    EVP_PKEY* key_ = nullptr;
    bool has_private_ = false;
};

// AES-CBC. Every call starts from the same IV; nothing chains between calls. Pads with 1 to
// 16 bytes of the pad count.
class CAes : public ICipher {
  public:
    CAes(const void* key, int bits, const void* iv = nullptr);
    int encrypt(const void* in, int in_length, void* out, int out_capacity) override;
    // A last byte that is not a valid pad count is refused.
    int decrypt(const void* in, int in_length, void* out, int out_capacity) override;

  private:
    int bits_;
    std::uint8_t key_[32] = {};
    std::uint8_t iv_[16] = {};
};

class IMessageDigest : public ISecurity {
  public:
    using ISecurity::ISecurity;
    virtual int size() const = 0;
    virtual int type() const = 0;
    // Returns size().
    virtual int digest(const void* in, int in_length, void* out, int out_capacity) = 0;
};

class CMd5 : public IMessageDigest {
  public:
    CMd5() : IMessageDigest("MD5") {}
    int size() const override { return 16; }
    int type() const override { return 0; }
    int digest(const void* in, int in_length, void* out, int out_capacity) override;
};

class CSha256 : public IMessageDigest {
  public:
    CSha256() : IMessageDigest("SHA256") {}
    int size() const override { return 32; }
    int type() const override { return 1; }
    int digest(const void* in, int in_length, void* out, int out_capacity) override;
};

// 0 gives MD5, 1 SHA-256.
std::unique_ptr<IMessageDigest> create_digest(int type);

class RandomBytes {
  public:
    explicit RandomBytes(std::size_t length);
    ~RandomBytes();
    RandomBytes(const RandomBytes&) = delete;
    RandomBytes& operator=(const RandomBytes&) = delete;
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

  private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace qzrt
