// Small file-system helpers shared by the writers of user files.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// The mode a newly created file gets from the process's umask (0666 & ~umask), read
// without changing the umask, so that files written through mkstemp end up as usual.
mode_t default_file_mode();

// A name from a peer may become a file of a local folder only when it is one non-empty
// component: no '/', '\\', NUL or control character, not "." or "..".
bool plain_file_name(const std::string& name);

}  // namespace platform
