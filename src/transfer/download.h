// Download of one stored file into a local folder, with the MD5 check before it is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "transfer/progress.h"
#include "wsclient/connection.h"

namespace transfer {

// The record request_download fills (fixed layout, shared in memory with modules). The
// input is the file id at offset 264, where size is written back.
struct DownloadRecord {
    char file_name[264];
    int32_t size;
    int32_t download_id;
    char md5[36];
    int32_t block_size;
};
static_assert(offsetof(DownloadRecord, size) == 264 &&
              offsetof(DownloadRecord, download_id) == 268 &&
              offsetof(DownloadRecord, md5) == 272 && offsetof(DownloadRecord, block_size) == 308);

// Downloads file_id into folder (native), as target_path when it is not null, otherwise
// under the name the server reports. Throws QZException; no temporary file outlives it.
void download_file_or_throw(wsclient::WorkConnection* connection, int32_t file_id,
                            const std::string& folder, const std::string* target_path,
                            Progress& progress);
// The same for a file someone offered: the bytes must also have offered_md5, the digest the
// offer named, whatever the server now says of the file (code 10 otherwise).
void download_offered_file_or_throw(wsclient::WorkConnection* connection, int32_t file_id,
                                    const std::string& folder, const std::string& target_path,
                                    const std::string& offered_md5, Progress& progress);

// The service: 0 on success, -1 on failure (shown unless stopped by the callback).
int32_t download_file(wsclient::WorkConnection* connection, int32_t file_id,
                      const std::string& folder, const std::string* target_path,
                      ProgressCallback callback, intptr_t user);

// Step services on a connection the caller has opened and locked; step result codes, and
// application error 13 thrown when the connection is not open.
int32_t request_download(wsclient::WorkConnection* connection, const void* input_record,
                         DownloadRecord* output);
int32_t receive_download_data(wsclient::WorkConnection* connection, int32_t download_id,
                              int32_t block_size, int32_t offset, int32_t length, void* buffer);
int32_t finish_download(wsclient::WorkConnection* connection, int32_t download_id);

// A name a server sent for a file in a folder: one component, no "." or "..", no NUL,
// valid GBK. Returns the native (UTF-8) name; throws QZException(code, text) otherwise.
std::string checked_name(const std::string& wire_name, int32_t code);

}  // namespace transfer
