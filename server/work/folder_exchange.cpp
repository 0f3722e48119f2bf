// Folders to and from the file store. A folder arrives as its description, the listing of
// its directories and files, then each file's contents, into a temporary tree that becomes
// the stored folder only once every listed file is there. A stored folder leaves the same
// way, each step on the client's request. The raw frames of file contents pass between the
// frames of the exchange's stream.
#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/net/crypto.h"
#include "server/work/file_store.h"
#include "server/work/file_store_io.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"

namespace qzserver {

namespace fs = std::filesystem;

namespace {

constexpr size_t max_relative_path = 1024;
constexpr int32_t max_entries = 100000;
constexpr uint32_t status_capacity = 128;

using enum wsclient::TransferStatus;

// What the client asks for in a download, and what announces the next part of a stream.
enum : int32_t { ask_directory_info = 1, ask_create = 2, ask_contents = 4 };
enum : int32_t { kind_file = 2, kind_end = 4, kind_listing = 5 };

// The answers before the exchange's stream begins, each a frame of its own.
bool status_frame(int socket, int32_t status) {
    return Reply().int32(status).send(socket, status_capacity);
}

// A relative path from a client: '/'-joined names, none empty, "." or "..", no NUL.
bool relative_ok(const std::string& p) {
    if (p.empty() || p.size() > max_relative_path || p.front() == '/') return false;
    size_t start = 0;
    for (;;) {
        size_t slash = p.find('/', start);
        std::string part = p.substr(start, slash == std::string::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos)
            return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// The tree a folder arrives into, beside the stored items; removed unless it was stored.
struct IncomingTree {
    explicit IncomingTree(const fs::path& files) : dir(incoming_template(files)) {
        if (!::mkdtemp(dir.data())) dir.clear();
    }
    ~IncomingTree() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    IncomingTree(const IncomingTree&) = delete;
    IncomingTree& operator=(const IncomingTree&) = delete;
    std::string dir;  // empty when none could be made, and once stored
};

// The folder or one of its files as the client describes it; the digest field between the
// two is a placeholder, read and dropped.
struct Entry {
    std::string name;  // the folder's, or the file's path relative to the folder
    int64_t size = 0;
};

// What the client sends of a folder upload, read step by step from the exchange's stream,
// and the server's answers to it, each a frame of at most the block size.
class FolderArrival {
  public:
    FolderArrival(int socket, int32_t block, fs::path root)
        : socket_(socket),
          block_(static_cast<uint32_t>(block)),
          root_(std::move(root)),
          in_(socket, block_) {}

    bool answer(int32_t status) { return Reply().int32(status).send(socket_, block_); }
    // An answer that ends the exchange.
    bool end_with(int32_t status) {
        answer(status);
        return false;
    }
    bool stored(int64_t folder_id) {
        return Reply()
            .int32(st_folder_uploaded)
            .int32(static_cast<int32_t>(folder_id))
            .send(socket_, block_);
    }

    // The folder's name and the total size of its files.
    Entry read_description() {
        in_.next_frame();
        return read_entry(max_file_name);
    }

    // The directories, made at once, and the files with their sizes; false when the
    // exchange ends.
    bool read_listing() {
        in_.next_frame();
        return read_directories() && read_files();
    }

    // Each file the client sends up to its end mark, where every listed file must have come;
    // false when the exchange ends.
    bool receive_files() {
        std::vector<uint8_t> buf(block_);
        for (;;) {
            in_.next_frame();
            const int32_t kind = in_.int32();
            if (kind == kind_end) break;
            if (kind != kind_file || !receive_file(buf)) return false;
        }
        if (received_.size() != listed_.size()) return end_with(st_file_upload_failed);
        return true;
    }

  private:
    Entry read_entry(size_t max_path) {
        Entry f;
        f.name = in_.string(max_path);
        in_.string(64);
        uint64_t size;
        in_.bytes(&size, 8);
        f.size = static_cast<int64_t>(be64toh(size));
        return f;
    }

    bool read_directories() {
        const int32_t count = in_.int32();
        if (count < 0 || count > max_entries) return false;
        for (int32_t i = 0; i < count; ++i) {
            const std::string d = in_.string(max_relative_path);
            if (!relative_ok(d)) return end_with(st_invalid_directory);
            std::error_code ec;
            fs::create_directories(root_ / d, ec);
            if (ec) return end_with(st_create_directory_failed);
        }
        return true;
    }

    bool read_files() {
        const int32_t count = in_.int32();
        if (count < 0 || count > max_entries) return false;
        for (int32_t i = 0; i < count; ++i) {
            const Entry f = read_entry(max_relative_path);
            if (!relative_ok(f.name) || f.size < 0) return end_with(st_invalid_directory);
            listed_[f.name] = f.size;
        }
        return true;
    }

    // One file: its header, which must match the listing, then its contents in raw frames.
    bool receive_file(std::vector<uint8_t>& buf) {
        in_.next_frame();
        const Entry f = read_entry(max_relative_path);
        auto it = listed_.find(f.name);
        if (it == listed_.end() || it->second != f.size) return end_with(st_bad_length);
        const fs::path target = root_ / f.name;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        Closer file(
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (file.fd < 0) return end_with(st_create_file_failed);
        bool written = true;
        auto take = [&](const uint8_t* p, size_t n, uint64_t at) {
            written = written && pwrite_all(file.fd, p, n, at);
        };
        if (!receive_raw(socket_, buf, static_cast<uint64_t>(f.size), take)) return false;
        written = file.close_now() && written;
        if (!written) return end_with(st_file_upload_failed);
        received_.insert(f.name);
        return answer(st_file_received) && answer(st_file_stored);
    }

    int socket_;
    uint32_t block_;
    fs::path root_;
    FrameReader in_;
    std::map<std::string, int64_t> listed_;
    std::set<std::string> received_;
};

// The tree below a stored folder, sorted: directories and files by relative path.
struct FolderTree {
    explicit FolderTree(const fs::path& root) {
        for (auto it = fs::recursive_directory_iterator(root);
             it != fs::recursive_directory_iterator(); ++it) {
            std::string rel = fs::relative(it->path(), root).string();
            if (it->is_symlink()) continue;
            if (it->is_directory())
                dirs.push_back(rel);
            else if (it->is_regular_file())
                files.emplace_back(rel, it->file_size());
        }
        std::sort(dirs.begin(), dirs.end());
        std::sort(files.begin(), files.end());
    }
    uint64_t total() const {
        uint64_t sum = 0;
        for (const auto& f : files) sum += f.second;
        return sum;
    }
    std::vector<std::string> dirs;
    std::vector<std::pair<std::string, uint64_t>> files;  // relative path, size
};

// A stored folder on its way to the client once the download is granted: its description,
// its listing, then each file, each step on the client's request. A failed send throws
// QZException.
class FolderDeparture {
  public:
    FolderDeparture(int socket, int32_t block, fs::path root)
        : socket_(socket),
          root_(std::move(root)),
          tree_(root_),
          out_(socket, block),
          in_(socket, static_cast<uint32_t>(block)),
          buf_(static_cast<size_t>(block)) {}

    // False when the client asks out of turn or a file cannot be sent.
    bool run(const std::string& name) {
        send_description(name);
        if (!asked(ask_create)) return false;
        send_int32(st_create_granted);
        send_listing();
        if (!asked(ask_contents)) return false;
        send_int32(st_contents_granted);
        for (const auto& f : tree_.files)
            if (!send_file(f.first, f.second)) return false;
        send_int32(kind_end);
        return true;
    }

  private:
    using File = std::pair<std::string, uint64_t>;

    bool asked(int32_t step) {
        in_.next_frame();
        return in_.int32() == step;
    }
    void send_int32(int32_t v) {
        out_.write_int32(v);
        out_.flush();
    }
    // A name or path, an unused text and a size, as the listing and each file's header have it.
    void write_entry(const std::string& path, uint64_t size) {
        out_.write_string(path);
        out_.write_string("");
        out_.write_int64(static_cast<int64_t>(size));
    }

    void send_description(const std::string& name) {
        write_entry(name, tree_.total());
        out_.flush();
    }

    void send_listing() {
        out_.write_int32(kind_listing);
        out_.write_int32(static_cast<int32_t>(tree_.dirs.size()));
        for (const auto& d : tree_.dirs) out_.write_string(d);
        out_.write_int32(static_cast<int32_t>(tree_.files.size()));
        for (const auto& [path, size] : tree_.files) write_entry(path, size);
        out_.flush();
    }

    bool send_file(const std::string& path, uint64_t size) {
        Closer file(::open((root_ / path).c_str(), O_RDONLY | O_CLOEXEC));
        if (file.fd < 0) return false;
        send_int32(kind_file);
        write_entry(path, size);
        out_.flush();
        return send_contents(file.fd, size) && asked(st_file_transferred);
    }

    // Each frame is exactly what is missing or a whole block, as the client expects.
    bool send_contents(int fd, uint64_t size) {
        uint64_t done = 0;
        while (done < size) {
            const size_t want = std::min<uint64_t>(buf_.size(), size - done);
            const ssize_t n = ::pread(fd, buf_.data(), want, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n != static_cast<ssize_t>(want) ||
                !wsclient::send_whole_frame(socket_, buf_.data(), want))
                return false;
            done += want;
        }
        return true;
    }

    int socket_;
    fs::path root_;
    FolderTree tree_;
    wsclient::FrameStream out_;
    FrameReader in_;
    std::vector<uint8_t> buf_;
};

}  // namespace

bool FileStore::folder_upload(const FileCaller& caller, int socket) {
    const int32_t block = block_size();
    if (!status_frame(socket, st_upload_granted) || !status_frame(socket, block)) return false;
    IncomingTree tree(files_);
    if (tree.dir.empty()) return false;
    FolderArrival arrival(socket, block, tree.dir);

    const Entry folder = arrival.read_description();
    const auto room = free_bytes(files_);
    if (folder.size < 0 || !room || *room <= static_cast<uint64_t>(folder.size))
        return arrival.answer(st_server_no_space);
    if (!arrival.answer(st_enough_space) || !arrival.read_listing() || !arrival.receive_files())
        return false;

    // A folder has no digest; its md5sum is a fresh token, since foreign access to a stored
    // item is granted by that column.
    const std::string token = hex(random_bytes(16));
    int64_t folder_id = 0;
    try {
        folder_id = add_stored(folder.name, folder.size, 1, token, *caller.user, tree.dir);
    } catch (const DbError&) {
        return arrival.end_with(st_server_exception);
    }
    return arrival.stored(folder_id);
}

bool FileStore::folder_download(const FileCaller& caller, int socket, FrameReader& in) {
    const int32_t folder_id = in.int32();
    if (!caller.user && caller.only_file != folder_id) return false;
    auto rows = db_.query("select filename, filesize from SYS_UPFILE where id = ?1 and type = 1",
                          {int64_t{folder_id}});
    const fs::path root = files_ / std::to_string(folder_id);
    if (rows.empty() || !fs::is_directory(root))
        return status_frame(socket, st_directory_request_failed);
    const int32_t block = block_size();
    if (!status_frame(socket, st_download_granted) || !status_frame(socket, block)) return false;
    in.next_frame();
    if (in.int32() != ask_directory_info || !status_frame(socket, st_directory_info)) return false;

    FolderDeparture departure(socket, block, root);
    try {
        return departure.run(text_of(rows[0][0]));
    } catch (const wsclient::QZException&) {
        return false;
    }
}

}  // namespace qzserver
