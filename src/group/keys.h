// The two RSA keys of the group-server exchange, the greeting and the session text: the
// group client's process-wide state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "qzrt/security.h"

namespace group {

// Sets the greeting, decrypts the key blob and, unless a server key exists already, makes it
// from the blob's exponent and modulus. Returns 0; any failure throws.
int load_server_key(int greeting, const void* blob, std::size_t length);
// Reads the blob file (resources/binary/292 in the program folder) and loads it.
int load_server_key_file(const std::filesystem::path& file, int greeting = 1);

// The blob load_server_key reads, for an exponent and modulus given as big-endian bytes.
// key_text is the build-time text the blob's key comes from.
std::string make_key_blob(std::string_view exponent, std::string_view modulus,
                          std::string_view key_text);
// The build-time text of this build.
std::string_view built_in_key_text();

int greeting();
bool has_server_key();
// Makes the client key pair (1024 bits) unless it exists.
void ensure_client_key();
// Copies for a new pooled connection; null while the key is missing.
std::unique_ptr<qzrt::ICipher> copy_server_key();
std::unique_ptr<qzrt::ICipher> copy_client_key();

// The session text of the last successful login; empty before.
std::string session_text();
void set_session_text(std::string text);

// Forgets both keys, the greeting and the session (tests start each case from nothing).
void reset_state();

}  // namespace group
