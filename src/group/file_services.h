// The work-server side of group file sharing, built on the transfer library.
#pragma once

#include "group/operations.h"

namespace group {

// Connections from the session's server (slots 52, 53, 70), the transfer services and the
// SYS_UPFILE query. Unlike the folder download service, whose result is 0 whatever happened,
// download_folder here returns -1 when the exchange failed, so that the group server is not
// told of a download that did not happen.
FileServices work_server_file_services();

}  // namespace group
