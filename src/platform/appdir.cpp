/*
 * Finds where the program runs from by reading the /proc/self/exe link, so the answer does not
 * depend on the working directory or the command line.
 */
#include "platform/appdir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace platform {
namespace {

std::filesystem::path own_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

}  // namespace

std::string program_folder() {
    std::string folder;
    if (const char* env = std::getenv("QZ_APPDIR"); env && *env)
        folder = env;
    else
        folder = own_executable().parent_path().string();
    // An unreadable link gives an empty path, which ends up as "./".
    if (folder.empty()) folder.assign(1, '.');
    if (folder.back() != '/') folder += '/';
    return folder;
}

std::string program_file_name() {
    return own_executable().filename().string();
}

}  // namespace platform
