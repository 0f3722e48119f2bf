// What a running process uses, read from /proc: for tests and benchmarks that watch a peer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <set>

namespace qztest {

// User and system CPU time the process has used, in seconds.
double cpu_seconds(pid_t pid);
// Its resident memory in KiB.
double rss_kib(pid_t pid);
// The numbers of its open descriptors.
std::set<int> descriptors(pid_t pid);
// Bytes that arrived on the established loopback connections to this local port and that
// their owner has not read yet.
size_t unread_bytes(uint16_t local_port);

}  // namespace qztest
