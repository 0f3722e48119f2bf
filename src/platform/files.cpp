#include "platform/files.h"

#include <sys/stat.h>
#include <fstream>
#include <string>

namespace platform {

mode_t default_file_mode() {
    // /proc/self/status has the umask since Linux 4.7; reading it leaves the process
    // alone, unlike umask(), which other threads would see change.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            mode_t mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            return 0666 & ~mask;
        }
    }
    return 0644;
}

bool plain_file_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

}  // namespace platform
