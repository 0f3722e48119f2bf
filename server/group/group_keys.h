// The group server's RSA key pair, kept in its data folder: the private key only there
// (mode 0600), the public key as PEM for operators and as the enciphered blob clients carry.
#pragma once

#include <filesystem>
#include <memory>

#include "qzrt/security.h"

namespace qzserver {

// Makes the pair and writes group-private.pem, group-public.pem and 292 into data.
void init_group_keys(const std::filesystem::path& data);
// The private key from group-private.pem; refuses a file others may read.
std::unique_ptr<qzrt::CRsa> load_group_key(const std::filesystem::path& data);

}  // namespace qzserver
