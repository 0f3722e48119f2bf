/*
 * Creates the group server's RSA key pair and later loads its private half. init_group_keys must
 * have run on a data folder before load_group_key can succeed there, and the PEM file is what
 * passes between them. Both take the key's numbers out of OpenSSL as big-endian bytes through the
 * same helper. Failures found here are thrown as runtime_error with the prefix "group key: ".
 */
#include "server/group/group_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "qzrt/dynamic.h"
#include "qzrt/streams.h"
#include "server/net/private_file.h"

#ifndef QZ_GROUP_KEY_TEXT
#error "QZ_GROUP_KEY_TEXT must come from the build"
#endif

namespace qzserver {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("group key: " + what);
}

// OpenSSL allocates the number because bn starts as null, so it must be freed here; BN_clear_free
// also wipes it, since the name may ask for the private exponent. The result has no leading zero
// bytes: 65537 becomes the three bytes 01 00 01.
std::string big_endian(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) fail(std::string("no ") + name);
    std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_clear_free(bn);
    return out;
}

// The null cipher and password arguments write the private key unencrypted, which is why
// load_group_key can read it without a password.
std::string pem_of(EVP_PKEY* key, bool with_private) {
    BIO* bio = BIO_new(BIO_s_mem());
    int ok = with_private
                 ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                 : PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so it is copied before BIO_free. A failure is kept as
    // an empty string and thrown only after the BIO is freed.
    std::string out = ok == 1 && n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
    BIO_free(bio);
    if (out.empty()) fail("cannot write PEM");
    return out;
}

// The form the client's load_server_key opens: int32 length and the exponent, int32 length
// and the modulus, AES-128-CBC under the MD5 digest of the build-time text.
std::string key_blob(const std::string& e, const std::string& n) {
    // The 8 extra bytes are the two int32 lengths. A 3-byte exponent and a 128-byte modulus make
    // 139 bytes.
    std::vector<uint8_t> plain(e.size() + n.size() + 8);
    qzrt::COutStreamBuf out(plain.data(), plain.size());
    qzrt::IStreamWriter w(&out);
    w.write_int(static_cast<int32_t>(e.size()));
    w.write(e.data(), e.size());
    w.write_int(static_cast<int32_t>(n.size()));
    w.write(n.data(), n.size());
    const std::string text = QZ_GROUP_KEY_TEXT;
    uint8_t key[16];
    qzrt::CMd5().digest(text.data(), static_cast<int>(text.size()), key, 16);
    qzrt::CAes aes(key, 128);
    // Leaves 16 bytes, one AES block, for the ciphertext to grow; the string is then cut to the
    // length encrypt returned.
    std::string blob(plain.size() + 16, '\0');
    int m = aes.encrypt(plain.data(), static_cast<int>(plain.size()), blob.data(),
                        static_cast<int>(blob.size()));
    blob.resize(static_cast<size_t>(m));
    return blob;
}

}  // namespace

void init_group_keys(const fs::path& data) {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    if (!key) fail("cannot generate");
    try {
        // Both numbers are taken before the first file is written, so a failure here leaves the
        // folder untouched.
        std::string e = big_endian(key, OSSL_PKEY_PARAM_RSA_E);
        std::string n = big_endian(key, OSSL_PKEY_PARAM_RSA_N);
        write_private_file(data / "group-private.pem", pem_of(key, true));
        write_private_file(data / "group-public.pem", pem_of(key, false));
        write_private_file(data / "292", key_blob(e, n));
        // Public parts: readable by whoever installs clients.
        fs::permissions(data / "group-public.pem",
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        fs::permissions(data / "292",
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    } catch (...) {
        EVP_PKEY_free(key);
        throw;
    }
    EVP_PKEY_free(key);
}

std::unique_ptr<qzrt::CRsa> load_group_key(const fs::path& data) {
    fs::path file = data / "group-private.pem";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) fail("no " + file.string());
    // Refuses if group or others have any permission at all: 0600 passes, while 0640 leaves 040
    // after the mask and fails.
    if (st.st_mode & 077) fail(file.string() + " may be read by others");
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f) fail("cannot open " + file.string());
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!key) fail("cannot read " + file.string());
    std::string n, e, d;
    try {
        n = big_endian(key, OSSL_PKEY_PARAM_RSA_N);
        e = big_endian(key, OSSL_PKEY_PARAM_RSA_E);
        d = big_endian(key, OSSL_PKEY_PARAM_RSA_D);
    } catch (...) {
        EVP_PKEY_free(key);
        throw;
    }
    EVP_PKEY_free(key);
    auto out = std::make_unique<qzrt::CRsa>(n.data(), static_cast<int>(n.size()), e.data(),
                                            static_cast<int>(e.size()), d.data(),
                                            static_cast<int>(d.size()));
    // Wipes this function's own copy of the private exponent; the modulus and the public exponent
    // are no secret and are left alone.
    OPENSSL_cleanse(d.data(), d.size());
    return out;
}

}  // namespace qzserver
