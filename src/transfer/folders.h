// Folders as one stored item, the size and kind of local paths, and deleting stored files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transfer/progress.h"
#include "wsclient/connection.h"

namespace transfer {

// 1 for a directory, 0 for anything else that exists, -1 when path names nothing.
int is_folder(const std::string& path);
// A file's size, or the sum of the sizes of all files below a directory; all ones when path
// names nothing. Links to directories are not followed. A directory whose tree cannot be
// walked (see folder_tree) throws that QZException instead.
uint64_t path_size(const std::string& path);

// One entry of a folder's tree: its relative path (native, '/'-joined) and, for files, size.
struct TreeEntry {
    std::string relative;
    bool directory = false;
    uint64_t size = 0;
};
// The tree below root, depth first, directories where the walk meets them. Deeper than 255
// levels, or a top that cannot be listed, is application error 1.
std::vector<TreeEntry> folder_tree(const std::string& root);

// A relative path a server sent inside a folder: '/'-separated components, each a valid name
// (see checked_name); no leading '/'. Returns it native; status 36 otherwise.
std::string checked_relative_path(const std::string& wire_path);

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

// Deleting stored files; failures are shown. They take no lock of a given connection.
void delete_file_or_throw(wsclient::WorkConnection* connection, int32_t file_id);
void delete_files_or_throw(wsclient::WorkConnection* connection, const int32_t* ids, int32_t count);
void delete_file(wsclient::WorkConnection* connection, int32_t file_id, ProgressCallback callback,
                 intptr_t user);
void delete_files(wsclient::WorkConnection* connection, const int32_t* ids, int32_t count,
                  ProgressCallback callback, intptr_t user);

}  // namespace transfer
