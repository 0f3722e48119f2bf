// Files of a data folder that only their owner may read: keys, secrets, demo passwords.
#pragma once

#include <filesystem>
#include <string>

namespace qzserver {

// Writes text to a new file that only the owner may read; fails when the file exists.
void write_private_file(const std::filesystem::path& file, const std::string& text);

}  // namespace qzserver
