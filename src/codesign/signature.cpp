/*
 * Signs files with Ed25519 and checks them by a trailer appended to the content: a 64-byte
 * signature, the content length as 8 little-endian bytes, then an 8-byte magic. signed_bytes() and
 * check_bytes() work in memory, while sign_file() and check_file() wrap them with file access.
 * Both directions find the content through has_trailer(), so a change to the layout must be made
 * there, in signed_bytes() and in the offsets of check_bytes() together. Signing reports failure
 * by throwing SigningError; checking reports it as a Check value.
 */
#include "codesign/signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace codesign {
namespace {

constexpr std::string_view magic = "QZSIGN01";

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Text that does not parse and a key of another type end in the same error. EVP_PKEY_free accepts
// the null of the first case.
Pkey read_key(const std::string& pem, bool is_private) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw SigningError("out of memory");
    EVP_PKEY* k = is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                             : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (!k || EVP_PKEY_get_id(k) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(k);
        throw SigningError(is_private ? "not an Ed25519 private key" : "not an Ed25519 public key");
    }
    return Pkey(k);
}

// With no cipher given, a private key comes out as plain PEM that read_key() can load without a
// passphrase.
std::string pem_of(EVP_PKEY* k, bool is_private) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio) throw SigningError("out of memory");
    int ok = is_private
                 ? PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr)
                 : PEM_write_bio_PUBKEY(bio.get(), k);
    if (ok != 1) throw SigningError("cannot write the key");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO, so it is copied before the BIO is freed on return.
    return std::string(data, static_cast<size_t>(n));
}

uint64_t read_le64(const char* p) {
    uint64_t v = 0;
    // Goes from the highest byte down: E8 03 followed by six zeros gives 0x03, then 0x3E8 = 1000.
    // The cast keeps a byte such as E8 from being sign-extended into the upper bits.
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// Where the content ends when bytes carry a well-formed trailer.
bool has_trailer(std::string_view bytes, size_t* content_size) {
    // This must come first: the subtractions below are unsigned and would wrap on shorter input.
    if (bytes.size() < trailer_size) return false;
    if (bytes.substr(bytes.size() - magic.size()) != magic) return false;
    uint64_t n = read_le64(bytes.data() + bytes.size() - 16);
    // The stored length must match the real size exactly. For 1000 bytes of content the signed
    // file has 1080, the length field starts at 1064, and it must read 1000. Data that merely ends
    // in the magic therefore counts as unsigned.
    if (n != bytes.size() - trailer_size) return false;
    *content_size = static_cast<size_t>(n);
    return true;
}

bool read_whole(const std::filesystem::path& file, std::string& out) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // A directory can be opened read-only without an error, so the type is checked on the open
    // descriptor. An empty regular file is a success with empty output.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

KeyPair make_key_pair() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!k) throw SigningError("cannot make an Ed25519 key");
    // Ownership passes to the Pkey before pem_of(), which may throw.
    Pkey key(k);
    return {pem_of(key.get(), true), pem_of(key.get(), false)};
}

std::string public_key_of(const std::string& private_pem) {
    return pem_of(read_key(private_pem, true).get(), false);
}

// The result is a view into the caller's buffer, which must outlive it. Bytes without a
// well-formed trailer come back whole.
std::string_view content_of(std::string_view bytes) {
    size_t n = 0;
    return has_trailer(bytes, &n) ? bytes.substr(0, n) : bytes;
}

std::string signed_bytes(std::string_view bytes, const std::string& private_pem) {
    Pkey key = read_key(private_pem, true);
    // An existing trailer is dropped first, so signing again replaces the signature instead of
    // adding a second trailer.
    std::string_view content = content_of(bytes);
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    unsigned char sig[signature_size];
    size_t sig_len = sizeof sig;
    // Ed25519 does its own hashing, so no digest is named and the whole message goes through one
    // call. The signature covers the content alone, not the length or the magic.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &sig_len,
                       reinterpret_cast<const unsigned char*>(content.data()),
                       content.size()) != 1 ||
        sig_len != signature_size)
        throw SigningError("signing failed");
    std::string out(content);
    out.append(reinterpret_cast<const char*>(sig), sig_len);
    uint64_t n = content.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out.append(magic);
    return out;
}

Check check_bytes(std::string_view bytes, const std::string& public_pem) {
    size_t n = 0;
    // Decided before the key is read, so a file without a trailer is reported as unsigned even
    // when the key is unusable.
    if (!has_trailer(bytes, &n)) return Check::unsigned_file;
    Pkey key;
    try {
        key = read_key(public_pem, false);
    } catch (const SigningError&) {
        return Check::bad_signature;  // nothing verifies against a key that is none
    }
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return Check::bad_signature;
    int ok =
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(bytes.data() + n),
                         signature_size, reinterpret_cast<const unsigned char*>(bytes.data()), n);
    // Besides 0 for a mismatch, OpenSSL may return a negative value for other errors, so the
    // result is compared with 1 and not just tested for non-zero.
    return ok == 1 ? Check::valid : Check::bad_signature;
}

void sign_file(const std::filesystem::path& file, const std::string& private_pem) {
    std::string bytes;
    if (!read_whole(file, bytes)) throw SigningError("cannot read " + file.string());
    std::string out = signed_bytes(bytes, private_pem);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw SigningError("cannot read " + file.string());
    // The new file is built in the same directory because rename() replaces the target in one step
    // within one file system. Readers then see the old file or the complete new one.
    std::string tmpl = file.string() + ".signXXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw SigningError("cannot write beside " + file.string());
    // mkstemp() creates the file with access for the owner alone, so the original's permission
    // bits are copied over.
    bool ok = ::fchmod(fd, st.st_mode & 07777) == 0;
    size_t done = 0;
    while (ok && done < out.size()) {
        ssize_t w = ::write(fd, out.data() + done, out.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0)
            ok = false;
        else
            done += static_cast<size_t>(w);
    }
    // close() stands first so that it runs even after a failed write; its own error counts as a
    // failure too.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmpl.c_str(), file.c_str()) != 0) {
        ::unlink(tmpl.c_str());
        throw SigningError("cannot write " + file.string());
    }
}

// contents_out receives the very bytes that were checked, trailer included, whatever the verdict,
// so the caller need not read the file again. It is left untouched when the file is unreadable.
Check check_file(const std::filesystem::path& file, const std::string& public_pem,
                 std::string* contents_out) {
    std::string bytes;
    if (!read_whole(file, bytes)) return Check::unreadable;
    Check c = check_bytes(bytes, public_pem);
    if (contents_out) *contents_out = std::move(bytes);
    return c;
}

const char* describe(Check c) {
    switch (c) {
        case Check::valid:
            return "signature valid";
        case Check::unsigned_file:
            return "not signed";
        case Check::bad_signature:
            return "signature does not match";
        case Check::unreadable:
            return "cannot be read";
    }
    return "?";
}

}  // namespace codesign
