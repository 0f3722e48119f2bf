// Logging qzcli in: the store, the prompts, the service table, the session and its settings.
#pragma once

#include <string>
#include <string_view>

#include "cli.h"

namespace qzcli {

// Sets up the core and logs in. False after the reason has gone to standard error.
bool log_in(const Options& options, std::string_view stored_password);

// Ends the session and writes conf.ini, as the client does when it quits.
void log_out();

// True once an error box was shown since the last call; a service that failed has shown one.
bool take_error_shown();

}  // namespace qzcli
