// Uploading a local folder whole: announce it, describe its tree, send each file, and
// receive the stored folder's id.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/text.h"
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

const char folder_placeholder[] = "12345678901234567890123456789012";
const char file_placeholder[] = "12341234123412341234132412341234";

class FolderUpload {
  public:
    // One walk serves the description and the contents, so both say the same.
    FolderUpload(int socket, int32_t block, std::string path, Progress& progress)
        : socket_(socket),
          block_(block),
          stream_(socket, block),
          path_(std::move(path)),
          tree_(folder_tree(path_)),
          progress_(progress) {
        for (const TreeEntry& e : tree_) {
            total_ += e.size;
            wire_paths_.push_back(wire_text(e.relative));
        }
    }

    // The folder's name and size; the server answers whether it has room.
    void announce() {
        size_t slash = path_.rfind('/');
        std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
        stream_.write_string(wire_text(name));
        stream_.write_string(folder_placeholder);
        stream_.write_int64(static_cast<int64_t>(total_));
        stream_.flush();
        int32_t status = stream_status(stream_);
        if (status != st_enough_space) fail_status(status);
    }

    // The directories, then the files with their sizes.
    void describe_tree() {
        auto count = [&](bool directory) {
            return static_cast<int32_t>(
                std::count_if(tree_.begin(), tree_.end(),
                              [&](const TreeEntry& e) { return e.directory == directory; }));
        };
        stream_.write_int32(count(true));
        for (size_t i = 0; i < tree_.size(); ++i)
            if (tree_[i].directory) stream_.write_string(wire_paths_[i]);
        stream_.write_int32(count(false));
        for (size_t i = 0; i < tree_.size(); ++i) {
            if (tree_[i].directory) continue;
            write_file_head(i);
        }
        stream_.flush();
    }

    void send_files() {
        buffer_.reset(new uint8_t[static_cast<size_t>(block_)]);
        progress_.last_percent = 0;
        for (size_t i = 0; i < tree_.size(); ++i)
            if (!tree_[i].directory) send_file(i);
    }

    // The end marker; the server answers with the stored folder's id.
    int32_t finish() {
        stream_.write_int32(4);
        stream_.flush();
        int32_t status = stream_status(stream_);
        if (status != st_folder_uploaded) fail_status(status);
        return stream_.read_int32();
    }

  private:
    void write_file_head(size_t i) {
        stream_.write_string(wire_paths_[i]);
        stream_.write_string(file_placeholder);
        stream_.write_int64(static_cast<int64_t>(tree_[i].size));
    }

    // A file's head, its contents in raw blocks, then the server's two receipts.
    void send_file(size_t i) {
        const TreeEntry& e = tree_[i];
        stream_.write_int32(2);
        stream_.flush();
        write_file_head(i);
        stream_.flush();
        const std::string full = path_ + "/" + e.relative;
        const std::string access_failed = path_text(full) + platform::gbk(" 文件访问失败");
        FileHandle f(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
        if (!f) throw QZException(wsclient::err_unknown, access_failed);
        for (uint64_t done = 0; done < e.size;) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(block_, e.size - done));
            ssize_t n = ::pread(f.get(), buffer_.get(), want, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            // A file that shrank since the walk cannot fill what was announced.
            if (n <= 0) throw QZException(wsclient::err_unknown, access_failed);
            send_or_throw(socket_, buffer_.get(), static_cast<size_t>(n));
            done += static_cast<uint64_t>(n);
            sent_ += static_cast<uint64_t>(n);
            progress_.percent(sent_, total_, texts::upload_verb());
        }
        int32_t status = stream_status(stream_);
        if (status != st_file_received) fail_status(status);
        if (stream_status(stream_) != st_file_stored)
            throw QZException(wsclient::err_unknown, "recvFileresult error");
    }

    const int socket_;
    const int32_t block_;
    FrameStream stream_;
    const std::string path_;
    const std::vector<TreeEntry> tree_;
    std::vector<std::string> wire_paths_;  // tree_'s paths as the server's text
    uint64_t total_ = 0;
    uint64_t sent_ = 0;
    std::unique_ptr<uint8_t[]> buffer_;
    Progress& progress_;
};

}  // namespace

int32_t upload_folder_or_throw(wsclient::WorkConnection* given, const std::string& path,
                               Progress& progress) {
    ConnectionInUse use(given);
    wsclient::RequestLock lock(use.get());
    progress.begin(102, platform::gbk("请求上传文件..."));
    return wsclient::abort_as_broken([&] {
        send_int32(use.socket(), code_upload);
        const int32_t block = granted_block(use.socket(), st_upload_granted);
        FolderUpload upload(use.socket(), block, strip_one_slash(path), progress);
        upload.announce();
        progress.advance(1, platform::gbk("请求上传完成..."));
        upload.describe_tree();
        upload.send_files();
        const int32_t folder_id = upload.finish();
        // The server has stored the folder: a stop asked for now comes too late to matter.
        progress.notify(1, 1, "");
        progress.end(nullptr);
        return folder_id;
    });
}

}  // namespace transfer
