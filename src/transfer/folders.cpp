#include "transfer/folders.h"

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

#include "platform/prompts.h"
#include "platform/text.h"
#include "transfer/download.h"
#include "transfer/exchange.h"
#include "transfer/local_files.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"

namespace transfer {

using wsclient::FrameStream;
using wsclient::QZException;

namespace {

constexpr int32_t code_folder_upload = 0x23001, code_folder_download = 0x23002;
constexpr uint32_t status_capacity = 128;

// Status codes of the folder exchanges.
enum : int32_t {
    st_connection_broken = 7,
    st_enough_space = 19,
    st_upload_granted = 20,
    st_create_file_failed = 24,
    st_folder_uploaded = 27,
    st_file_received = 29,
    st_file_stored = 31,
    st_download_granted = 33,
    st_directory_info = 35,
    st_path_error = 36,
    st_no_space = 38,
    st_directory_exists = 39,
    st_create_granted = 40,
    st_contents_granted = 41,
    st_file_transferred = 42,
    st_unknown_kind = 43,
    st_invalid_directory = 45,
    st_bad_length = 48,
};

const char folder_placeholder[] = "12345678901234567890123456789012";
const char file_placeholder[] = "12341234123412341234132412341234";

[[noreturn]] void fail_status(int32_t status) {
    throw QZException(status, wsclient::transfer_status_text(status));
}

// Files of a folder download made at their full size whose contents never came. Whatever
// ends the download, they stay but are emptied, so that none of them looks whole.
struct UnsentFiles {
    explicit UnsentFiles(std::string r) : root(std::move(r)) {}
    ~UnsentFiles() {
        for (const auto& relative : paths) {
            const std::string full = root + "/" + relative;
            int fd = ::open(full.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    UnsentFiles(const UnsentFiles&) = delete;
    UnsentFiles& operator=(const UnsentFiles&) = delete;
    std::string root;
    std::set<std::string> paths;
};

void send_int32(int socket, int32_t v) {
    uint8_t b[4];
    wsclient::put_int32(b, v);
    send_or_throw(socket, b, 4);
}

// A status frame of a folder exchange; application error 2 when none arrives.
int32_t receive_status(int socket) {
    uint8_t b[status_capacity];
    int n = wsclient::recv_frame(socket, b, sizeof b);
    if (n < 4) throw QZException(wsclient::err_connection_broken);
    int32_t v;
    wsclient::get_int32(b, v);
    return v;
}

int32_t checked_block_size(int32_t b) {
    if (b <= 0 || b > max_block_size) fail_status(st_connection_broken);
    return b;
}

int32_t stream_status(FrameStream& s) {
    s.next_frame();
    return s.read_int32();
}

std::string wire_text(const std::string& native) {
    return wire_name_or_throw(native, wsclient::err_unknown);
}

std::string strip_one_slash(std::string p) {
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

int32_t upload_folder_or_throw(wsclient::WorkConnection* given, const std::string& path_in,
                               Progress& progress) {
    ConnectionInUse use(given);
    wsclient::RequestLock lock(use.get());
    const std::string path = strip_one_slash(path_in);
    progress.begin(102, platform::gbk("请求上传文件..."));
    const int socket = use.socket();
    try {
        send_int32(socket, code_folder_upload);
        int32_t status = receive_status(socket);
        if (status != st_upload_granted) fail_status(status);
        const int32_t block = checked_block_size(receive_status(socket));
        FrameStream s(socket, block);

        // One walk serves the description and the contents, so both say the same.
        const std::vector<TreeEntry> tree = folder_tree(path);
        uint64_t total = 0;
        std::vector<std::string> wire_paths;
        for (const TreeEntry& e : tree) {
            total += e.size;
            wire_paths.push_back(wire_text(e.relative));
        }
        size_t slash = path.rfind('/');
        std::string folder_name = slash == std::string::npos ? path : path.substr(slash + 1);
        s.write_string(wire_text(folder_name));
        s.write_string(folder_placeholder);
        s.write_int64(static_cast<int64_t>(total));
        s.flush();
        status = stream_status(s);
        if (status != st_enough_space) fail_status(status);
        progress.advance(1, platform::gbk("请求上传完成..."));

        auto count = [&](bool directory) {
            return static_cast<int32_t>(
                std::count_if(tree.begin(), tree.end(),
                              [&](const TreeEntry& e) { return e.directory == directory; }));
        };
        s.write_int32(count(true));
        for (size_t i = 0; i < tree.size(); ++i)
            if (tree[i].directory) s.write_string(wire_paths[i]);
        s.write_int32(count(false));
        for (size_t i = 0; i < tree.size(); ++i) {
            if (tree[i].directory) continue;
            s.write_string(wire_paths[i]);
            s.write_string(file_placeholder);
            s.write_int64(static_cast<int64_t>(tree[i].size));
        }
        s.flush();

        std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(block)]);
        uint64_t sent = 0;
        progress.last_percent = 0;
        for (size_t i = 0; i < tree.size(); ++i) {
            const TreeEntry& e = tree[i];
            if (e.directory) continue;
            s.write_int32(2);
            s.flush();
            s.write_string(wire_paths[i]);
            s.write_string(file_placeholder);
            s.write_int64(static_cast<int64_t>(e.size));
            s.flush();
            const std::string full = path + "/" + e.relative;
            const std::string access_failed = path_text(full) + platform::gbk(" 文件访问失败");
            FileHandle f(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
            if (!f) throw QZException(wsclient::err_unknown, access_failed);
            for (uint64_t done = 0; done < e.size;) {
                size_t want = static_cast<size_t>(std::min<uint64_t>(block, e.size - done));
                ssize_t n = ::pread(f.get(), buffer.get(), want, static_cast<off_t>(done));
                if (n < 0 && errno == EINTR) continue;
                // A file that shrank since the walk cannot fill what was announced.
                if (n <= 0) throw QZException(wsclient::err_unknown, access_failed);
                send_or_throw(socket, buffer.get(), static_cast<size_t>(n));
                done += static_cast<uint64_t>(n);
                sent += static_cast<uint64_t>(n);
                progress.percent(sent, total, texts::upload_verb());
            }
            status = stream_status(s);
            if (status != st_file_received) fail_status(status);
            if (stream_status(s) != st_file_stored)
                throw QZException(wsclient::err_unknown, "recvFileresult error");
        }
        s.write_int32(4);
        s.flush();
        status = stream_status(s);
        if (status != st_folder_uploaded) fail_status(status);
        int32_t folder_id = s.read_int32();
        // The server has stored the folder: a stop asked for now comes too late to matter.
        progress.notify(1, 1, "");
        progress.end(nullptr);
        return folder_id;
    } catch (const wsclient::StreamAborted&) {
        throw QZException(wsclient::err_connection_broken);
    }
}

void download_folder_or_throw(wsclient::WorkConnection* given, int32_t folder_id,
                              const std::string& destination_in, const std::string& folder_name,
                              Progress& progress) {
    ConnectionInUse use(given);
    wsclient::RequestLock lock(use.get());
    const std::string destination = strip_one_slash(destination_in);
    progress.begin(102, platform::gbk("请求下载文件..."));
    const int socket = use.socket();
    try {
        uint8_t request[8];
        wsclient::put_int32(request, code_folder_download);
        wsclient::put_int32(request + 4, folder_id);
        send_or_throw(socket, request, sizeof request);
        int32_t status = receive_status(socket);
        if (status != st_download_granted) fail_status(status);
        const int32_t block = checked_block_size(receive_status(socket));
        FrameStream s(socket, block);
        progress.advance(1, platform::gbk("请求下载完成..."));

        send_int32(socket, 1);
        if (receive_status(socket) != st_directory_info)
            throw QZException(wsclient::err_unsupported);
        s.next_frame();
        s.read_string();
        s.read_string();
        const int64_t total = s.read_int64();

        // Native paths have no drive: what matters is that the folder does not depend on
        // where the program runs.
        if (destination.empty() || destination.front() != '/') fail_status(st_path_error);
        struct statvfs fs {};
        if (total < 0 || ::statvfs(destination.c_str(), &fs) != 0 ||
            static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize <=
                static_cast<uint64_t>(total))
            fail_status(st_no_space);
        const std::string root = destination + "/" + checked_name(folder_name, st_path_error);
        if (::mkdir(root.c_str(), 0777) != 0) fail_status(st_directory_exists);

        s.write_int32(2);
        s.flush();
        status = stream_status(s);
        if (status != st_create_granted) fail_status(status);
        s.next_frame();
        if (s.read_int32() != 5) throw QZException(wsclient::err_file_expired);
        const int32_t directories = s.read_int32();
        if (directories < 0) fail_status(st_invalid_directory);
        for (int32_t i = 0; i < directories; ++i) {
            std::string dir = root + "/" + checked_relative_path(s.read_string());
            if (::mkdir(dir.c_str(), 0777) != 0) fail_status(st_directory_exists);
        }
        const int32_t files = s.read_int32();
        if (files < 0) fail_status(st_invalid_directory);
        // Contents may go only to the files created here, each at most at its listed size.
        std::map<std::string, int64_t> listed;
        UnsentFiles unsent(root);
        for (int32_t i = 0; i < files; ++i) {
            std::string relative = checked_relative_path(s.read_string());
            s.read_string();
            const int64_t size = s.read_int64();
            if (size < 0) fail_status(st_bad_length);
            std::string full = root + "/" + relative;
            FileHandle f(
                ::open(full.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (!f) throw QZException(wsclient::err_open_file, errno_text(errno));
            if (size > 0 && ::ftruncate(f.get(), static_cast<off_t>(size)) != 0)
                throw QZException(wsclient::err_open_file, errno_text(errno));
            listed[relative] = size;
            if (size > 0) unsent.paths.insert(relative);
        }

        s.write_int32(4);
        s.flush();
        status = stream_status(s);
        if (status != st_contents_granted) fail_status(status);

        std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(block)]);
        uint64_t received = 0;
        progress.last_percent = 0;
        for (;;) {
            s.next_frame();
            const int32_t kind = s.read_int32();
            if (kind == 1) continue;
            if (kind == 4) break;
            if (kind != 2) fail_status(st_unknown_kind);
            s.next_frame();
            std::string relative = checked_relative_path(s.read_string());
            s.read_string();
            const int64_t size = s.read_int64();
            auto it = listed.find(relative);
            if (it == listed.end()) fail_status(st_path_error);
            if (size < 0 || size > it->second) fail_status(st_bad_length);
            std::string full = root + "/" + relative;
            FileHandle f(::open(full.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
            if (!f) fail_status(st_create_file_failed);
            unsent.paths.erase(relative);
            for (int64_t done = 0; done < size;) {
                const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(block, size - done));
                int n = wsclient::recv_frame(socket, buffer.get(), want);
                if (n != static_cast<int>(want)) fail_status(st_connection_broken);
                for (uint32_t off = 0; off < want;) {
                    ssize_t w = ::write(f.get(), buffer.get() + off, want - off);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) throw QZException(w < 0 ? errno : EIO, "ofstream write error");
                    off += static_cast<uint32_t>(w);
                }
                done += want;
                received += want;
                progress.percent(received, static_cast<uint64_t>(total), texts::download_verb());
            }
            if (::close(f.release()) != 0) throw QZException(errno, "ofstream write error");
            s.write_int32(st_file_transferred);
            s.flush();
        }
        progress.advance(1, "");
        progress.end(nullptr);
    } catch (const wsclient::StreamAborted&) {
        throw QZException(wsclient::err_connection_broken);
    }
}

namespace {

// The folder services: a connection that cannot be had is shown and gives -1; what fails
// inside the exchange is told only to the callback and gives 0; a finished job gives 1.
template <class Job>
int run_folder_job(wsclient::WorkConnection* given, ProgressCallback callback, intptr_t user,
                   Job&& job) {
    std::unique_ptr<ConnectionInUse> use;
    try {
        use = std::make_unique<ConnectionInUse>(given);
    } catch (const QZException& e) {
        wsclient::show(e);
        return -1;
    }
    platform::BusyCursor busy;
    Progress progress(callback, user);
    try {
        job(&use->get(), progress);
        return 1;
    } catch (const QZException&) {
        progress.end("");
        return 0;
    }
}

}  // namespace

int32_t upload_folder(wsclient::WorkConnection* connection, const std::string& path,
                      ProgressCallback callback, intptr_t user) {
    int32_t id = -1;
    run_folder_job(connection, callback, user, [&](wsclient::WorkConnection* c, Progress& p) {
        id = upload_folder_or_throw(c, path, p);
    });
    return id;
}

int32_t download_folder(wsclient::WorkConnection* connection, int32_t folder_id,
                        const std::string& destination, const std::string& folder_name,
                        ProgressCallback callback, intptr_t user) {
    const int ran =
        run_folder_job(connection, callback, user, [&](wsclient::WorkConnection* c, Progress& p) {
            download_folder_or_throw(c, folder_id, destination, folder_name, p);
        });
    return ran < 0 ? -1 : 0;
}

}  // namespace transfer
