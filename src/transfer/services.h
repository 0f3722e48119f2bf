// The transfer library's slots of the service table.
#pragma once

namespace transfer {

// Puts this library's host functions into their slots; called once at start, after
// wsclient::install_services().
void install_services();

}  // namespace transfer
