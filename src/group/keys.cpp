/*
 * Keeps the keys, greeting and session text in one State object whose mutex every access takes.
 * The server key arrives as an AES-encrypted blob, which load_server_key decrypts, parses and
 * turns into an RSA key, while the client key is generated on demand. make_key_blob writes the
 * same format, so the two must change together. Readers get copies, never references into the
 * state, and can use them after the lock is released.
 */
#include "group/keys.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "qzrt/dynamic.h"
#include "qzrt/errors.h"
#include "qzrt/streams.h"

#ifndef QZ_GROUP_KEY_TEXT
#error "QZ_GROUP_KEY_TEXT must come from the build"
#endif

namespace group {

namespace {

struct State {
    std::mutex lock;
    std::unique_ptr<qzrt::CRsa> server_key;
    std::unique_ptr<qzrt::CRsa> client_key;
    int greeting = 0;
    std::string session;
};

// A function-local static is built on first use, which C++ makes thread-safe, so it also works for
// callers that run during static initialization.
State& state() {
    static State s;
    return s;
}

// The blob's AES key: the MD5 digest of the build-time text, made when needed and kept only
// on the stack.
void blob_key(std::string_view text, std::uint8_t out[16]) {
    qzrt::CMd5 md5;
    md5.digest(text.data(), static_cast<int>(text.size()), out, 16);
}

}  // namespace

std::string_view built_in_key_text() {
    return QZ_GROUP_KEY_TEXT;
}

// The plain text is exponent length, exponent, modulus length, modulus. Decryption and parsing run
// on local data outside the lock, which is held only to store the greeting and, at the end, the
// key. The greeting is stored first and stays set even if the blob is then rejected.
int load_server_key(int greeting, const void* blob, std::size_t length) {
    {
        std::lock_guard lock(state().lock);
        state().greeting = greeting;
    }
    // The upper bound also keeps the later casts of length to int in range.
    if (length == 0 || length > 4096) throw qzrt::io_error("load_server_key: bad blob length");
    std::uint8_t key[16];
    blob_key(built_in_key_text(), key);
    qzrt::CAes aes(key, 128);
    std::vector<std::uint8_t> plain(length);
    int n = aes.decrypt(blob, static_cast<int>(length), plain.data(), static_cast<int>(length));

    qzrt::CInStreamBuf in(plain.data(), static_cast<std::size_t>(n));
    qzrt::IStreamReader r(&in);
    std::int32_t e_length = r.read_int();
    // The length is signed in the stream. Without this test, -1 would turn into a huge size_t in
    // read_bytes.
    if (e_length <= 0) throw qzrt::io_error("load_server_key: no exponent");
    std::vector<std::uint8_t> e = r.read_bytes(static_cast<std::size_t>(e_length));
    std::int32_t n_length = r.read_int();
    if (n_length <= 0) throw qzrt::io_error("load_server_key: no modulus");
    std::vector<std::uint8_t> m = r.read_bytes(static_cast<std::size_t>(n_length));

    std::lock_guard lock(state().lock);
    // The first key wins: a later load still has to parse correctly, but its key is dropped.
    if (!state().server_key) {
        state().server_key = std::make_unique<qzrt::CRsa>(m.data(), static_cast<int>(m.size()),
                                                          e.data(), static_cast<int>(e.size()));
    }
    return 0;
}

int load_server_key_file(const std::filesystem::path& file, int greeting) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw qzrt::io_error("load_server_key: cannot open " + file.string());
    // An empty file gives an empty blob, which load_server_key rejects by its length.
    std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return load_server_key(greeting, blob.data(), blob.size());
}

std::string make_key_blob(std::string_view exponent, std::string_view modulus,
                          std::string_view key_text) {
    // The 8 extra bytes hold the two 4-byte lengths: a 3-byte exponent and a 128-byte modulus need
    // 3 + 128 + 8 = 139 bytes.
    std::vector<std::uint8_t> plain(exponent.size() + modulus.size() + 8);
    qzrt::COutStreamBuf out(plain.data(), plain.size());
    qzrt::IStreamWriter w(&out);
    w.write_int(static_cast<std::int32_t>(exponent.size()));
    w.write(exponent.data(), exponent.size());
    w.write_int(static_cast<std::int32_t>(modulus.size()));
    w.write(modulus.data(), modulus.size());
    std::uint8_t key[16];
    blob_key(key_text, key);
    qzrt::CAes aes(key, 128);
    // Leaves room for the cipher text to outgrow the plain text by up to 16 bytes; the resize
    // below cuts it to what encrypt reported.
    std::string blob(plain.size() + 16, '\0');
    int n = aes.encrypt(plain.data(), static_cast<int>(plain.size()), blob.data(),
                        static_cast<int>(blob.size()));
    blob.resize(static_cast<std::size_t>(n));
    return blob;
}

int greeting() {
    std::lock_guard lock(state().lock);
    return state().greeting;
}

bool has_server_key() {
    std::lock_guard lock(state().lock);
    return state().server_key != nullptr;
}

void ensure_client_key() {
    std::lock_guard lock(state().lock);
    // Generated under the lock, so callers arriving together get one key pair; the others wait and
    // then find it made.
    if (!state().client_key) state().client_key = std::make_unique<qzrt::CRsa>(1024);
}

std::unique_ptr<qzrt::ICipher> copy_server_key() {
    std::lock_guard lock(state().lock);
    return state().server_key ? state().server_key->copy() : nullptr;
}

std::unique_ptr<qzrt::ICipher> copy_client_key() {
    std::lock_guard lock(state().lock);
    return state().client_key ? state().client_key->copy() : nullptr;
}

std::string session_text() {
    std::lock_guard lock(state().lock);
    return state().session;
}

void set_session_text(std::string text) {
    std::lock_guard lock(state().lock);
    state().session = std::move(text);
}

void reset_state() {
    std::lock_guard lock(state().lock);
    state().server_key.reset();
    state().client_key.reset();
    state().greeting = 0;
    state().session.clear();
}

}  // namespace group
