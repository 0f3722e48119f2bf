// Demo data: the function modules of a folder as stored files, each listed in vw_funcs
// with the code and version its getDllInfo reports; application modules also become m_app
// rows assigned to every given user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qzserver {

class Database;

struct AppUser {
    int64_t user_id;
    std::string division;
};

// Seeds every signed *.so of folder (a missing folder seeds nothing); files that carry no
// valid signature of the built-in publisher key are never loaded and are left out, with a
// note on standard error. Throws std::runtime_error when a file cannot be stored.
void seed_modules(Database& work, const std::filesystem::path& data,
                  const std::filesystem::path& folder, const std::vector<AppUser>& users);

}  // namespace qzserver
