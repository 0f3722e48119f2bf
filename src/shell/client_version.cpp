/*
 * Hands out QZ_CLIENT_VERSION through a function, so that callers need not use the constant
 * themselves.
 */
#include "shell/session_start.h"

namespace shell {

const char* client_version() {
    return QZ_CLIENT_VERSION;
}

}  // namespace shell
