// The paths of a folder: the size and kind of local paths, the tree below a local folder, and
// the relative paths a server sends inside one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace transfer
