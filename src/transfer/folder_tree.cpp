#include "transfer/folder_tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <memory>

#include "platform/text.h"
#include "transfer/download.h"
#include "transfer/local_files.h"
#include "wsclient/errors.h"

namespace transfer {

using wsclient::QZException;

namespace {

constexpr int max_depth = 255;
// The status of a path the server gave that is no relative path of the folder.
constexpr int32_t st_path_error = 36;

void walk(const std::string& root, const std::string& prefix, int depth,
          std::vector<TreeEntry>& out) {
    if (depth > max_depth)
        throw QZException(wsclient::err_unknown, platform::gbk("文件夹层次太深"));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
    if (!dir) {
        if (depth == 0) throw QZException(wsclient::err_unknown, "invalid handle");
        throw QZException(wsclient::err_unknown, path_text(root) + platform::gbk(" 文件访问失败"));
    }
    while (dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string full = root + "/" + name;
        std::string relative = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out.push_back({relative, true, 0});
            walk(full, relative, depth + 1, out);
            continue;
        }
        // A link to a file counts as the file; links to directories are left out, so that
        // a loop of links cannot make the walk endless.
        if (S_ISLNK(st.st_mode) && (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)))
            continue;
        if (S_ISREG(st.st_mode))
            out.push_back({relative, false, static_cast<uint64_t>(st.st_size)});
    }
}

}  // namespace

int is_folder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

uint64_t path_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return UINT64_MAX;
    if (!S_ISDIR(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    // A tree that is there but cannot be walked is no path that names nothing: its reason
    // goes to the caller.
    uint64_t total = 0;
    for (const TreeEntry& e : folder_tree(path)) total += e.size;
    return total;
}

std::vector<TreeEntry> folder_tree(const std::string& root) {
    std::vector<TreeEntry> out;
    walk(root, "", 0, out);
    return out;
}

std::string checked_relative_path(const std::string& wire_path) {
    if (wire_path.empty() || wire_path.front() == '/') {
        static const std::string bad = platform::gbk("服务器给出的路径无效: ");
        throw QZException(st_path_error, bad + wire_path);
    }
    std::string native;
    size_t start = 0;
    for (;;) {
        size_t slash = wire_path.find('/', start);
        std::string part =
            wire_path.substr(start, slash == std::string::npos ? slash : slash - start);
        try {
            native += checked_name(part, st_path_error);
        } catch (const QZException&) {
            static const std::string bad = platform::gbk("服务器给出的路径无效: ");
            throw QZException(st_path_error, bad + wire_path);
        }
        if (slash == std::string::npos) return native;
        native += '/';
        start = slash + 1;
    }
}

}  // namespace transfer
