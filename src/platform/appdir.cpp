#include "platform/appdir.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace platform {
namespace {

std::string own_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

// A program started from a sealed copy (platform/sealed.h) has no file: the kernel shows
// "/memfd:NAME (deleted)", NAME being the file name it was given.
constexpr std::string_view sealed_prefix = "/memfd:", sealed_suffix = " (deleted)";

bool sealed(const std::string& exe) {
    return exe.starts_with(sealed_prefix);
}

}  // namespace

std::string program_folder() {
    std::string folder;
    std::string exe = own_executable();
    if (const char* env = std::getenv("QZ_APPDIR"); env && *env) {
        folder = env;
    } else if (sealed(exe)) {
        // Such a program is always started in its program folder.
        std::error_code ec;
        folder = std::filesystem::current_path(ec).string();
    } else {
        folder = std::filesystem::path(exe).parent_path().string();
    }
    if (folder.empty()) folder.assign(1, '.');
    if (folder.back() != '/') folder += '/';
    return folder;
}

std::string program_file_name() {
    std::string exe = own_executable();
    if (sealed(exe)) {
        std::string name = exe.substr(sealed_prefix.size());
        if (name.ends_with(sealed_suffix)) name.resize(name.size() - sealed_suffix.size());
        return name;
    }
    return std::filesystem::path(exe).filename().string();
}

}  // namespace platform
