/*
 * Turns the text that Linux keeps under /proc into numbers, for one process or for the system's
 * TCP table. The functions share no state: a call opens its file afresh, so a result is a
 * snapshot, and a change over time is the difference of two calls. A process that is gone gives 0
 * or an empty set, not an error.
 */
#include "proc_stats.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qztest {

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name before it may hold spaces and ')' itself, so fields are counted from the
    // last ')'; what follows starts at field 3.
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) {
            stime = std::stol(f);
            break;
        }
    }
    // Both are in clock ticks: at 100 a second, 150 + 50 ticks give 2.0.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
}

std::set<int> descriptors(pid_t pid) {
    std::set<int> out;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        out.insert(std::stoi(e.path().filename().string()));
    }
    return out;
}

size_t unread_bytes(uint16_t local_port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    size_t total = 0;
    while (std::getline(in, line)) {
        // sl local_address rem_address st tx_queue:rx_queue ...
        std::istringstream f(line);
        std::string sl, local, remote, state, queues;
        if (!(f >> sl >> local >> remote >> state >> queues)) continue;
        auto colon = local.find(':');
        // 01 is an established connection; a listening socket's queue counts waiting connections,
        // not bytes.
        if (colon == std::string::npos || state != "01") continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != local_port) continue;
        total += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return total;
}

}  // namespace qztest
