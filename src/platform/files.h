// Small file-system helpers shared by the writers of user files.
#pragma once

#include <sys/types.h>

namespace platform {

// The mode a newly created file gets from the process's umask (0666 & ~umask), read
// without changing the umask, so that files written through mkstemp end up as usual.
mode_t default_file_mode();

}  // namespace platform
