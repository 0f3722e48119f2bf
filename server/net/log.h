// One line to standard error per event worth an operator's look; never secrets.
#pragma once

#include <string>

namespace qzserver {

void log_line(const std::string& text);
void set_verbose(bool on);
bool verbose();

}  // namespace qzserver
