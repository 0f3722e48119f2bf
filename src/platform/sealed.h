// Bytes the caller has checked, in an anonymous file that can no longer change: what is
// loaded or started from it is exactly what was checked, whatever happens on disk meanwhile.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// A close-on-exec descriptor of a sealed anonymous file holding bytes, labelled name (what
// the process's maps and /proc/PID/exe show); -1 with errno set when it cannot be made.
int sealed_copy(std::string_view bytes, const std::string& name);

// The path through which the loader or exec opens descriptor fd.
std::string descriptor_path(int fd);

}  // namespace platform
