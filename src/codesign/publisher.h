// The publisher key built into the client: downloaded libraries and programs must carry its
// signature. It comes from the build (see the top-level CMakeLists.txt), never from conf.ini
// or a server, which can both set configuration values.
#pragma once

#include <filesystem>
#include <string>

#include "codesign/signature.h"

namespace codesign {

// PEM text of the public key.
const std::string& publisher_key();

// The tests' public key, which a build with tests trusts as well (see cmake/signing.cmake);
// empty in a build without tests.
const std::string& test_key();

// check_file against the publisher key (or the tests' key).
Check check_publisher_signature(const std::filesystem::path& file,
                                std::string* contents_out = nullptr);

}  // namespace codesign
