// The group library's slots of the service table (95 to 109 and 111; slot 110 frees one
// record for every library and comes from the transfer library).
#pragma once

namespace group {

// Called once at start, after wsclient::install_services(). Also puts the work-server
// transfers behind the file operations (slots 107 to 109).
void install_services();

}  // namespace group
