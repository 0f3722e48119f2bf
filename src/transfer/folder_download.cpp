// Downloading a stored folder whole: read its size, make its tree under the destination,
// then receive the contents of the files it listed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/text.h"
#include "transfer/download.h"
#include "transfer/exchange.h"
#include "transfer/folder_exchange.h"
#include "transfer/folders.h"
#include "transfer/local_files.h"
#include "wsclient/errors.h"

namespace transfer {

using namespace folder_exchange;
using wsclient::FrameStream;
using wsclient::QZException;

namespace {

// Files of a folder download made at their full size whose contents never came. Whatever
// ends the download, they stay but are emptied, so that none of them looks whole.
struct UnsentFiles {
    explicit UnsentFiles(std::string r) : root(std::move(r)) {}
    // This runs on success and on a throw alike, so files that were listed but not sent are
    // emptied in both cases. Without O_CREAT a file that has since vanished is not made again, and
    // O_NOFOLLOW refuses a link put in its place. A failed open is passed over, because a
    // destructor has nobody to tell.
    ~UnsentFiles() {
        for (const auto& relative : paths) {
            const std::string full = root + "/" + relative;
            int fd = ::open(full.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    // A copy would empty the files in its own older list when it dies, including files whose
    // contents had come by then.
    UnsentFiles(const UnsentFiles&) = delete;
    UnsentFiles& operator=(const UnsentFiles&) = delete;
    std::string root;
    std::set<std::string> paths;
};

// The steps must run in the order read_size, make_root, make_tree, receive_files: the size decides
// whether there is room, the root prefixes the listed paths, and the listing limits what contents
// are accepted. Since unsent_ is a member, leaving at any step after make_root empties what did
// not arrive.
class FolderDownload {
  public:
    FolderDownload(int socket, int32_t block, Progress& progress)
        : socket_(socket), block_(block), stream_(socket, block), progress_(progress) {}

    // The folder's total size, from its directory information.
    void read_size() {
        send_int32(socket_, 1);
        if (receive_status(socket_) != st_directory_info)
            throw QZException(wsclient::err_unsupported);
        // The status came as a raw frame of its own; the directory information is in the frame
        // after it. Its two leading strings are read just to reach the size behind them.
        stream_.next_frame();
        stream_.read_string();
        stream_.read_string();
        total_ = stream_.read_int64();
    }

    // The folder itself under the destination, once there is room for it.
    void make_root(const std::string& destination, const std::string& folder_name) {
        // Native paths have no drive: what matters is that the folder does not depend on
        // where the program runs.
        if (destination.empty() || destination.front() != '/') fail_status(st_path_error);
        // A negative total is ruled out before the cast, which would turn it into a huge number.
        // The product is taken in 128 bits so that it cannot overflow. Equality is refused too:
        // one free block of 4096 bytes does not admit a folder of 4096.
        struct statvfs fs {};
        if (total_ < 0 || ::statvfs(destination.c_str(), &fs) != 0 ||
            static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize <=
                static_cast<uint64_t>(total_))
            fail_status(st_no_space);
        root_ = destination + "/" + checked_name(folder_name, st_path_error);
        // mkdir fails on a name already taken, so a download does not mix with an existing folder.
        if (::mkdir(root_.c_str(), 0777) != 0) fail_status(st_directory_exists);
        // Set up after mkdir succeeded, so that the emptying stays within a folder made by this
        // download.
        unsent_ = std::make_unique<UnsentFiles>(root_);
    }

    // The listed directories, and the listed files made at their sizes.
    void make_tree() {
        stream_.write_int32(2);
        stream_.flush();
        int32_t status = stream_status(stream_);
        if (status != st_create_granted) fail_status(status);
        stream_.next_frame();
        if (stream_.read_int32() != 5) throw QZException(wsclient::err_file_expired);
        const int32_t directories = stream_.read_int32();
        if (directories < 0) fail_status(st_invalid_directory);
        for (int32_t i = 0; i < directories; ++i) {
            // mkdir makes one level at a time, so a parent has to be listed before its children:
            // "a", then "a/b". A directory listed twice fails on the second mkdir.
            std::string dir = root_ + "/" + checked_relative_path(stream_.read_string());
            if (::mkdir(dir.c_str(), 0777) != 0) fail_status(st_directory_exists);
        }
        const int32_t files = stream_.read_int32();
        if (files < 0) fail_status(st_invalid_directory);
        for (int32_t i = 0; i < files; ++i) make_listed_file();
    }

    // Contents until the end marker.
    void receive_files() {
        stream_.write_int32(4);
        stream_.flush();
        int32_t status = stream_status(stream_);
        if (status != st_contents_granted) fail_status(status);
        // granted_block has checked that the block size is positive, so the cast keeps its value.
        // One buffer serves the files in turn.
        buffer_.reset(new uint8_t[static_cast<size_t>(block_)]);
        progress_.last_percent = 0;
        for (;;) {
            // Every round starts at a frame boundary. Kind 1 is skipped, 2 brings a file, 4 ends
            // the loop, and any other kind fails the download.
            stream_.next_frame();
            const int32_t kind = stream_.read_int32();
            if (kind == 1) continue;
            if (kind == 4) break;
            if (kind != 2) fail_status(st_unknown_kind);
            receive_file();
        }
    }

  private:
    void make_listed_file() {
        std::string relative = checked_relative_path(stream_.read_string());
        stream_.read_string();
        const int64_t size = stream_.read_int64();
        if (size < 0) fail_status(st_bad_length);
        std::string full = root_ + "/" + relative;
        // O_EXCL makes a second listing of the same path fail, so listed_ gets one size per path.
        FileHandle f(
            ::open(full.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!f) throw QZException(wsclient::err_open_file, errno_text(errno));
        // Growing the file this way fills it with zeros, which is why it goes into unsent_ until
        // its contents come. A file of size 0 is already complete and is not entered.
        if (size > 0 && ::ftruncate(f.get(), static_cast<off_t>(size)) != 0)
            throw QZException(wsclient::err_open_file, errno_text(errno));
        listed_[relative] = size;
        if (size > 0) unsent_->paths.insert(relative);
    }

    // Contents may go only to a file created here, at most at its listed size.
    void receive_file() {
        stream_.next_frame();
        std::string relative = checked_relative_path(stream_.read_string());
        stream_.read_string();
        const int64_t size = stream_.read_int64();
        // Both sides went through checked_relative_path, so the same path gives the same key.
        auto it = listed_.find(relative);
        if (it == listed_.end()) fail_status(st_path_error);
        // A smaller size is accepted: a file listed at 100 bytes and sent as 60 ends up 60 long,
        // because the open below cuts it to nothing first.
        if (size < 0 || size > it->second) fail_status(st_bad_length);
        std::string full = root_ + "/" + relative;
        FileHandle f(::open(full.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
        if (!f) fail_status(st_create_file_failed);
        // Erased once the open has truncated the file: from here a failure leaves just the part
        // that was written, and the destructor must not wipe a file that was received.
        unsent_->paths.erase(relative);
        for (int64_t done = 0; done < size;) {
            // The last block is the remainder: 10000 bytes at a block of 4096 come as 4096, 4096
            // and 1808. A frame of another length counts as a broken connection.
            const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(block_, size - done));
            int n = wsclient::recv_frame(socket_, buffer_.get(), want);
            if (n != static_cast<int>(want)) fail_status(st_connection_broken);
            write_block(f.get(), want);
            done += want;
            received_ += want;
            progress_.percent(received_, static_cast<uint64_t>(total_), texts::download_verb());
        }
        // Closed by hand, since close can report a late write error; release keeps the handle from
        // closing it again. The receipt goes out after that.
        if (::close(f.release()) != 0) throw QZException(errno, "ofstream write error");
        stream_.write_int32(st_file_transferred);
        stream_.flush();
    }

    void write_block(int fd, uint32_t length) {
        for (uint32_t off = 0; off < length;) {
            // write may take part of the block, so the loop goes on from off. An interrupted call
            // is repeated, and a result of 0 becomes EIO because errno says nothing then.
            ssize_t w = ::write(fd, buffer_.get() + off, length - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) throw QZException(w < 0 ? errno : EIO, "ofstream write error");
            off += static_cast<uint32_t>(w);
        }
    }

    const int socket_;
    const int32_t block_;
    FrameStream stream_;
    Progress& progress_;
    int64_t total_ = 0;
    uint64_t received_ = 0;
    std::string root_;
    std::map<std::string, int64_t> listed_;  // relative path → listed size
    std::unique_ptr<UnsentFiles> unsent_;
    std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace

void download_folder_or_throw(wsclient::WorkConnection* given, int32_t folder_id,
                              const std::string& destination, const std::string& folder_name,
                              Progress& progress) {
    ConnectionInUse use(given);
    wsclient::RequestLock lock(use.get());
    progress.begin(102, platform::gbk("请求下载文件..."));
    wsclient::abort_as_broken([&] {
        // Code and folder id travel together in one send of 8 bytes.
        uint8_t request[8];
        wsclient::put_int32(request, code_download);
        wsclient::put_int32(request + 4, folder_id);
        send_or_throw(use.socket(), request, sizeof request);
        const int32_t block = granted_block(use.socket(), st_download_granted);
        FolderDownload download(use.socket(), block, progress);
        progress.advance(1, platform::gbk("请求下载完成..."));
        download.read_size();
        download.make_root(strip_one_slash(destination), folder_name);
        download.make_tree();
        download.receive_files();
        progress.advance(1, "");
        progress.end(nullptr);
    });
}

}  // namespace transfer
