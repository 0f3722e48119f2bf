// Upload of one local file to the work server, whole or step by step.
#pragma once

#include <cstdint>
#include <string>

#include "transfer/progress.h"
#include "wsclient/connection.h"

namespace transfer {

// What a module hands to request_upload (fixed layout, shared in memory).
struct UploadRecord {
    char file_name[264];  // zero-terminated, GBK
    int32_t size;
    char md5[33];  // zero-terminated
};
static_assert(offsetof(UploadRecord, size) == 264 && offsetof(UploadRecord, md5) == 268);

// Uploads path (native) over connection, or over a connection of its own when null, and
// returns the stored file's id. Failures throw QZException; callback(2, 0, "") is the
// caller's business.
int32_t upload_file_or_throw(wsclient::WorkConnection* connection, const std::string& path,
                             Progress& progress);

// The service: the id of the stored file, or -1 when the upload failed (shown, unless the
// callback stopped it) or was stopped. A null callback uses the standard progress window.
int32_t upload_file(wsclient::WorkConnection* connection, const std::string& path,
                    ProgressCallback callback, intptr_t user);

// Step services on a connection the caller has opened and locked. Each returns a step
// result code; a connection that is not open throws application error 13.
int32_t request_upload(wsclient::WorkConnection* connection, const UploadRecord* record,
                       int32_t out[3]);
int32_t send_upload_data(wsclient::WorkConnection* connection, int32_t upload_id,
                         int32_t block_size, int32_t offset, int32_t length, const void* data);
int32_t finish_upload(wsclient::WorkConnection* connection, int32_t upload_id, int32_t* out);

}  // namespace transfer
