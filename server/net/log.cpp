/*
 * Prints prefixed lines to standard error while a process-wide switch, off at first, is on; a
 * mutex admits one thread at a time.
 */
#include "server/net/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace qzserver {

namespace {
std::atomic<bool> verbose_{false};
std::mutex mutex_;
}  // namespace

void set_verbose(bool on) {
    verbose_ = on;
}
bool verbose() {
    return verbose_;
}

void log_line(const std::string& text) {
    if (!verbose_) return;
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "qzserver: %s\n", text.c_str());
}

}  // namespace qzserver
