// Deleting stored files; failures are shown. They take no lock of a given connection.
#pragma once

#include <cstdint>

#include "transfer/progress.h"
#include "wsclient/connection.h"

namespace transfer {

void delete_file_or_throw(wsclient::WorkConnection* connection, int32_t file_id);
void delete_files_or_throw(wsclient::WorkConnection* connection, const int32_t* ids, int32_t count);
void delete_file(wsclient::WorkConnection* connection, int32_t file_id, ProgressCallback callback,
                 intptr_t user);
void delete_files(wsclient::WorkConnection* connection, const int32_t* ids, int32_t count,
                  ProgressCallback callback, intptr_t user);

}  // namespace transfer
