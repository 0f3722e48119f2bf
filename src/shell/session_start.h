// The login entry point every login path uses, and the process-wide tables made before it.
#pragma once

#include <string>

namespace shell {

// The client's version text (the build's QZ_CLIENT_VERSION, "75" by default); read as
// hexadecimal it is the exit code after a normal quit.
const char* client_version();
int exit_code_after_quit();

// Makes the configuration store (from conf.ini) and empty query tables, replacing any
// earlier ones. Returns 0.
int init_core();

// Logs in on a new session connection (replacing the earlier one), loads the server-side
// settings, makes the module host and reads the user's organisation. password is the stored
// form. 0 on success; -1 after the failure has been shown. Drives the start-up progress
// window (12 steps in all) and leaves it open either way.
int start_session(const std::string& ip, int port, const std::string& division,
                  const std::string& user_code, const std::string& password);

}  // namespace shell
