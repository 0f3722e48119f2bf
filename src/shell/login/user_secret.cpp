/*
 * Encrypts a text with AES-256-GCM under a random key kept in a per-user file, and decrypts it
 * again. Both directions fetch the key through user_key, but just the protecting side may create
 * it, since a new key could not open an older value. The sealed bytes run nonce, ciphertext, tag,
 * written in hexadecimal after a version prefix, and unprotect cuts them apart by the same fixed
 * sizes. A missing key, malformed text or tag mismatch comes back as nullopt, which
 * remembered_password turns into an empty string.
 */
#include "shell/login/user_secret.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "wsclient/crypto.h"

namespace shell {
namespace {

constexpr std::string_view prefix = "v1:";
constexpr size_t key_size = 32, nonce_size = 12, tag_size = 16;
// Binds the ciphertext to its use, so a value protected for something else does not open.
constexpr std::string_view purpose = "qzclient remembered password";

using Key = std::array<unsigned char, key_size>;

// The checks use the open descriptor, not the path, so the file examined is the file read even if
// the name is replaced in between.
bool read_key(int fd, Key& key) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // A key others can read protects nothing; one of another owner is not ours.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0 ||
        st.st_size != static_cast<off_t>(key_size))
        return false;
    // read may deliver less than asked, so the loop goes on from the bytes already held. Zero
    // means the file ended early and counts as failure.
    size_t got = 0;
    while (got < key_size) {
        ssize_t n = ::read(fd, key.data() + got, key_size - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool load_key(const std::string& path, Key& key) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; O_CLOEXEC
    // keeps the descriptor out of programs started by exec.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = read_key(fd, key);
    ::close(fd);
    return ok;
}

// Makes the key file whole before it appears: written under a temporary name, then linked.
bool make_key(const std::string& path, Key& key) {
    std::filesystem::path p(path);
    std::error_code ec;
    // The error is not looked at here: without the directory, mkstemp below fails and reports it.
    std::filesystem::create_directories(p.parent_path(), ec);
    ::chmod(p.parent_path().c_str(), 0700);
    if (RAND_bytes(key.data(), key_size) != 1) return false;
    // mkstemp writes the real name over the X's, so link and unlink below use the changed string.
    // The file sits beside the final one because a hard link cannot cross file systems.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0 &&
              ::write(fd, key.data(), key_size) == static_cast<ssize_t>(key_size) &&
              ::fsync(fd) == 0;
    ::close(fd);
    // Unlike rename, link fails when the target exists, so a key made first by another process is
    // not overwritten.
    ok = ok && ::link(temp.c_str(), path.c_str()) == 0;
    ::unlink(temp.c_str());
    return ok;
}

bool user_key(const std::string& path, Key& key, bool create) {
    if (load_key(path, key)) return true;
    // A file that exists but was refused by load_key is left in place; replacing it would make
    // values sealed under it unreadable.
    if (!create || ::access(path.c_str(), F_OK) == 0) return false;
    // Another copy may have made it meanwhile; then its key is the one.
    return make_key(path, key) || load_key(path, key);
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The high digit comes first: "1f" gives 1 << 4 | 15 = 31. Odd length or one bad character rejects
// the whole text, while empty text gives an empty vector.
std::optional<std::vector<unsigned char>> from_hex(std::string_view s) {
    if (s.size() % 2) return std::nullopt;
    std::vector<unsigned char> out(s.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(s[2 * i]), lo = hex_value(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return out;
}

}  // namespace

std::string user_key_path() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // A relative or empty XDG_CONFIG_HOME is ignored. Without HOME as well, the path starts at the
    // working directory, as "./.config".
    if (config && *config == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : ".") + "/.config";
    }
    return base + "/qzclient/user.key";
}

std::optional<std::string> protect(std::string_view plain, const std::string& key_path) {
    Key key;
    if (!user_key(key_path, key, true)) return std::nullopt;
    // GCM must not see the same nonce twice under one key, so each call draws a fresh one.
    std::array<unsigned char, nonce_size> nonce;
    if (RAND_bytes(nonce.data(), nonce_size) != 1) return std::nullopt;
    Ctx ctx(EVP_CIPHER_CTX_new());
    std::vector<unsigned char> out(plain.size() + 16);
    std::array<unsigned char, tag_size> tag;
    int n = 0, m = 0;
    // The order is fixed by GCM: key and nonce, associated data (null output), text, final, and
    // only then the tag. n first receives the length of the associated data and is then
    // overwritten with that of the ciphertext.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n,
                          reinterpret_cast<const unsigned char*>(purpose.data()),
                          static_cast<int>(purpose.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, tag.data()) != 1)
        return std::nullopt;
    // A 5-byte text gives 3 + 24 + 10 + 32 = 69 characters.
    return std::string(prefix) + wsclient::lower_hex(nonce.data(), nonce_size) +
           wsclient::lower_hex(out.data(), static_cast<size_t>(n + m)) +
           wsclient::lower_hex(tag.data(), tag_size);
}

std::optional<std::string> unprotect(std::string_view stored, const std::string& key_path) {
    if (!stored.starts_with(prefix)) return std::nullopt;
    auto bytes = from_hex(stored.substr(prefix.size()));
    // At least 28 bytes are needed, so cipher_size below cannot be negative; exactly 28 is a
    // sealed empty text.
    if (!bytes || bytes->size() < nonce_size + tag_size) return std::nullopt;
    Key key;
    if (!user_key(key_path, key, false)) return std::nullopt;
    const unsigned char* nonce = bytes->data();
    const unsigned char* cipher = nonce + nonce_size;
    int cipher_size = static_cast<int>(bytes->size() - nonce_size - tag_size);
    std::vector<unsigned char> tag(cipher + cipher_size, cipher + cipher_size + tag_size);
    std::vector<unsigned char> out(static_cast<size_t>(cipher_size) + 16);
    Ctx ctx(EVP_CIPHER_CTX_new());
    int n = 0, m = 0;
    // The final call compares the tag, so the tag has to be set before it. Decrypted bytes in out
    // are unverified until then and are returned only after it succeeds.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n,
                          reinterpret_cast<const unsigned char*>(purpose.data()),
                          static_cast<int>(purpose.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &n, cipher, cipher_size) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) != 1)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n + m));
}

std::string remembered_password(std::string_view stored, const std::string& key_path) {
    // from_hex serves just as a digit test here. A protected value cannot pass it, because "v" is
    // not a hexadecimal digit.
    if (stored.size() == 32 && from_hex(stored)) return std::string(stored);
    return unprotect(stored, key_path).value_or(std::string());
}

}  // namespace shell
