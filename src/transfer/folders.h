// Folders as one stored item: a local folder uploaded whole, a stored one downloaded whole.
#pragma once

#include <cstdint>
#include <string>

#include "transfer/folder_tree.h"
#include "transfer/progress.h"
#include "wsclient/connection.h"

namespace transfer {

// Throwing forms, for callers that report failures themselves.
int32_t upload_folder_or_throw(wsclient::WorkConnection* connection, const std::string& path,
                               Progress& progress);
void download_folder_or_throw(wsclient::WorkConnection* connection, int32_t folder_id,
                              const std::string& destination, const std::string& folder_name,
                              Progress& progress);

// Services: failures inside the exchange are told only through callback(2, 0, ""), the
// success end has no text. upload_folder returns the folder's id or -1; download_folder 0,
// or -1 when its connection could not be opened (shown).
int32_t upload_folder(wsclient::WorkConnection* connection, const std::string& path,
                      ProgressCallback callback, intptr_t user);
int32_t download_folder(wsclient::WorkConnection* connection, int32_t folder_id,
                        const std::string& destination, const std::string& folder_name,
                        ProgressCallback callback, intptr_t user);

}  // namespace transfer
