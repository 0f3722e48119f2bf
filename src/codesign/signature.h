// Code signatures of programs and libraries: an Ed25519 signature over the file's bytes,
// appended to the file as a trailer that ELF loaders never read:
//
//   content | signature (64 bytes) | content length (uint64, little-endian) | "QZSIGN01"
//
// Keys travel as PEM texts (PKCS#8 private, SubjectPublicKeyInfo public).
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace codesign {

constexpr size_t signature_size = 64;
constexpr size_t trailer_size = signature_size + 8 + 8;

enum class Check {
    valid,
    unsigned_file,  // no trailer
    bad_signature,  // a trailer whose signature does not match the content or the key
    unreadable,     // the file cannot be read
};

// A key that cannot be read, a file that cannot be written.
struct SigningError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct KeyPair {
    std::string private_pem;
    std::string public_pem;
};
KeyPair make_key_pair();

// The public half of a private key.
std::string public_key_of(const std::string& private_pem);

// bytes with the trailer signing them under private_pem; an earlier trailer is replaced.
std::string signed_bytes(std::string_view bytes, const std::string& private_pem);

// The bytes without their trailer (all of them when there is none).
std::string_view content_of(std::string_view bytes);

Check check_bytes(std::string_view bytes, const std::string& public_pem);

// Signs file in place: the signed form is written beside it and moved over it, so the file
// is never seen half-written.
void sign_file(const std::filesystem::path& file, const std::string& private_pem);

// The check of file against public_pem; contents_out, when given, receives the bytes read
// (trailer included), so a caller can use exactly what was checked.
Check check_file(const std::filesystem::path& file, const std::string& public_pem,
                 std::string* contents_out = nullptr);

const char* describe(Check c);

}  // namespace codesign
