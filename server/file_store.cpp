/*
 * Moves files and folders between clients and disk over a framed socket, with name, size, digest
 * and owner in SYS_UPFILE and the content in the "files" directory under the row's id. serve picks
 * a handler by code; false from a handler ends the connection, while a refusal that was sent
 * counts as success. Single files take a request, data pieces and a finish, and the FileSession
 * keeps the state between those calls. Folders run as one long exchange inside a single call. New
 * content is received under a ".incoming-" name and renamed to its id inside the transaction that
 * inserts its row.
 */
#include "server/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "platform/text.h"
#include "server/log.h"
#include "server/schema.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"

namespace qzserver {

namespace fs = std::filesystem;

namespace {

// handles() accepts the whole range from up_request to up_finish, and likewise for the down codes,
// so a new client code must fall inside its range or be added there by hand.
constexpr int32_t up_request = 0x20001, up_granted = 0x20002, up_data = 0x20003,
                  up_received = 0x20004, up_finish = 0x20005, up_stored = 0x20006,
                  up_refused = 0x20007;
constexpr int32_t down_request = 0x21001, down_granted = 0x21002, down_data_request = 0x21003,
                  down_data = 0x21004, down_finish = 0x21005, down_finished = 0x21006,
                  down_refused = 0x21007;
constexpr int32_t del_one = 0x22001, del_done = 0x22002, del_many = 0x22003, del_refused = 0x22004;
constexpr int32_t folder_up = 0x23001, folder_down = 0x23002;
// Counted in bytes of the name as the client sent it; the refusal text names the same 260.
constexpr size_t max_file_name = 260;
constexpr size_t max_relative_path = 1024;
// Bounds the directory count and the file count of an uploaded folder separately, before either
// loop starts reading entries.
constexpr int32_t max_entries = 100000;
constexpr int32_t max_delete_count = 10000;

int64_t now_seconds() {
    return static_cast<int64_t>(::time(nullptr));
}

bool send_code(int socket, int32_t code) {
    uint8_t b[4];
    wsclient::put_int32(b, code);
    return wsclient::send_whole_frame(socket, b, 4);
}

// The reason must already be in the stored GBK form, because it is sent as it stands. The result
// is that of the send, so a handler that returns it stays true once the refusal is out.
bool refuse(int socket, int32_t code, const std::string& reason_utf8_free) {
    return Reply().int32(code).string(reason_utf8_free).send(socket, 1024);
}

// Fixed reasons, in the stored (GBK) form.
const std::string& text_md5_differs() {
    // Converted on the first call only; C++ makes the initialization of a local static thread
    // safe, and the reference stays good afterwards. The other fixed reasons work the same way.
    static const std::string t = platform::gbk("文件MD5不一致");
    return t;
}
const std::string& text_no_file() {
    static const std::string t = platform::gbk("文件已失效");
    return t;
}
const std::string& text_name_too_long() {
    static const std::string t = platform::gbk("文件名太长，最多260个字节");
    return t;
}
const std::string& text_no_space() {
    static const std::string t = platform::gbk("服务器没有足够空间");
    return t;
}
const std::string& text_cannot_store() {
    static const std::string t = platform::gbk("服务器无法保存文件");
    return t;
}
const std::string& text_write_failed() {
    static const std::string t = platform::gbk("服务器写入文件出错");
    return t;
}
// Returned by value, unlike the fixed reasons, because the text carries the offset the client must
// resume from: with 40 bytes arrived it names byte 40.
std::string text_out_of_order(uint64_t expected) {
    return platform::gbk("上传数据不连续，应从第" + std::to_string(expected) + "字节接着上传");
}
const std::string& text_not_own() {
    static const std::string t = platform::gbk("只能删除自己上传的文件");
    return t;
}

// Owns its OpenSSL context, so copying is disabled: two copies would free the same context twice.
struct Md5 {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Md5() { EVP_DigestInit_ex(ctx, EVP_md5(), nullptr); }
    ~Md5() { EVP_MD_CTX_free(ctx); }
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void add(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    // Finalizes the digest, so it may be called once, after the last add. Each snprintf writes two
    // digits and a NUL that the next one overwrites; the last starts at 30 and ends exactly at
    // out[32].
    std::string hex() {
        unsigned char d[16];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, d, &n);
        char out[33];
        for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
        return std::string(out, 32);
    }
};

// write may take only part of the buffer, so the loop goes on from where it stopped; an
// interrupted call is repeated with nothing advanced.
bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Like write_all, but at an explicit offset, which upload_data needs because it opens the file
// afresh for each piece and the descriptor's own position starts at 0.
bool pwrite_all(int fd, const uint8_t* p, size_t n, uint64_t at) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        at += static_cast<uint64_t>(w);
    }
    return true;
}

// Closes a file however the exchange around it ends (a failed send throws).
struct Closer {
    int fd;
    ~Closer() {
        if (fd >= 0) ::close(fd);
    }
    // The close's own result, for a file that was written.
    bool close_now() {
        // The descriptor is forgotten before it is closed, so the destructor can't close the same
        // number again after something else has been given it.
        int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }
};

// A relative path from a client: '/'-joined names, none empty, "." or "..", no NUL.
bool relative_ok(const std::string& p) {
    // A leading '/' has to go because joining an absolute path to root with fs::path's operator/
    // would discard root.
    if (p.empty() || p.size() > max_relative_path || p.front() == '/') return false;
    size_t start = 0;
    for (;;) {
        size_t slash = p.find('/', start);
        // The last name has no slash after it, and npos as the length takes the rest. "a/b"
        // passes, while "a//b" and "a/" each yield an empty part and fail.
        std::string part = p.substr(start, slash == std::string::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos)
            return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// A temporary name in dir, made by mkstemp/mkdtemp.
std::string incoming_template(const fs::path& dir) {
    // mkstemp and mkdtemp need the six X's at the end and replace them in place. The name lies
    // inside dir so that the later rename stays on one filesystem, and its prefix is the one the
    // FileStore constructor clears away.
    return (dir / ".incoming-XXXXXX").string();
}

// 16 random bytes give 32 hex digits, the same shape as the MD5 text that the md5sum column holds
// for files.
std::string random_token() {
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
    char out[33];
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", b[i]);
    return std::string(out, 32);
}

// The tree below root, sorted: directories and files by relative path.
void list_tree(const fs::path& root, std::vector<std::string>& dirs,
               std::vector<std::pair<std::string, uint64_t>>& files) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        // Tested before the other two because is_directory and is_regular_file follow links, and a
        // link would otherwise be listed as what it points to.
        if (it->is_symlink()) continue;
        if (it->is_directory())
            dirs.push_back(rel);
        else if (it->is_regular_file())
            files.emplace_back(rel, it->file_size());
    }
    // Sorting puts a directory before what lies in it, since "a" compares less than "a/b", so a
    // receiver can create them in the order given.
    std::sort(dirs.begin(), dirs.end());
    std::sort(files.begin(), files.end());
}

}  // namespace

// An upload arrives in pieces, each (offset, length) following the one before, and is
// hashed as it comes; it is received once the last byte is there and the digest matches.
struct FileSession::Upload {
    std::string name;
    uint32_t size = 0;
    std::string md5;
    // Path of the temporary file. While it is set the destructor unlinks that file, so whoever
    // moves the file away must clear it.
    std::string temp;
    uint64_t arrived = 0;  // bytes written so far, from offset 0
    Md5 digest;
    bool received = false;
    ~Upload() {
        if (!temp.empty()) ::unlink(temp.c_str());
    }
};

FileSession::FileSession() = default;
// Uploads left unfinished go with the session, and their destructors remove the temporary files.
FileSession::~FileSession() = default;

FileStore::FileStore(Database& db, const fs::path& data) : db_(db), files_(data / "files") {
    keep_file_ids_unique(db_);
    fs::create_directories(files_);
    // What a killed server was receiving is no file of anybody's.
    for (auto& e : fs::directory_iterator(files_))
        if (e.path().filename().string().rfind(".incoming-", 0) == 0) fs::remove_all(e.path());
}

// The ranges also take in the server's own reply codes, such as up_granted; serve has no case for
// these and returns false.
bool FileStore::handles(int32_t code) {
    return (code >= up_request && code <= up_finish) ||
           (code >= down_request && code <= down_finish) || code == del_one || code == del_many ||
           code == folder_up || code == folder_down;
}

int32_t FileStore::block_size() {
    auto rows = db_.query("select v from sys_config where k = 'transblock'");
    if (rows.empty()) return default_block_size;
    // Read from the table at each use, so a changed setting applies to the next request. The value
    // is held between 64 and 16777216: a configured 10 gives 64. The lower bound also keeps block
    // - 4 in download_data positive.
    return static_cast<int32_t>(std::clamp<int64_t>(int_of(rows[0][0]), 64, 16 << 20));
}

// Uploads and deletions need a logged-in user, and their handlers dereference caller.user on the
// strength of the checks here. Downloads are open to callers without a user, so request_download
// and folder_download check only_file themselves.
bool FileStore::serve(int32_t code, const FileCaller& caller, FileSession& s, int socket,
                      FrameReader& in) {
    const bool user = caller.user.has_value();
    switch (code) {
        case up_request:
            return user && request_upload(caller, s, socket, in);
        case up_data:
            return user && upload_data(s, socket, in);
        case up_finish:
            return user && finish_upload(caller, s, socket, in);
        case down_request:
            return request_download(caller, s, socket, in);
        case down_data_request:
            return download_data(s, socket, in);
        case down_finish:
            return finish_download(s, socket, in);
        case del_one:
            return user && delete_one(caller, socket, in);
        case del_many:
            return user && delete_many(caller, socket, in);
        case folder_up:
            return user && folder_upload(caller, socket);
        case folder_down:
            return folder_download(caller, socket, in);
        default:
            return false;
    }
}

bool FileStore::request_upload(const FileCaller&, FileSession& s, int socket, FrameReader& in) {
    auto up = std::make_shared<FileSession::Upload>();
    // The request is one frame of at most 1024 bytes; a longer name than the table keeps is
    // refused, not read as a broken request.
    up->name = in.string(1024);
    // Sizes travel as int32 bit patterns and are read as unsigned, so a file may be up to
    // 4294967295 bytes long.
    up->size = static_cast<uint32_t>(in.int32());
    up->md5.resize(32);
    in.bytes(up->md5.data(), 32);
    if (up->name.size() > max_file_name) return refuse(socket, up_refused, text_name_too_long());
    struct statvfs v {};
    // Free space must exceed the announced size, not just equal it. The product is taken in 128
    // bits so that a very large volume can't overflow it. If statvfs itself fails, the upload goes
    // on and a full disk shows up as a write error.
    if (::statvfs(files_.c_str(), &v) == 0 &&
        static_cast<unsigned __int128>(v.f_bavail) * v.f_frsize <= up->size)
        return refuse(socket, up_refused, text_no_space());
    std::string tmpl = incoming_template(files_);
    // Creates the file now to reserve its name; it is closed at once because each data piece opens
    // it again by path.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return refuse(socket, up_refused, text_cannot_store());
    ::close(fd);
    // Set only after mkostemp succeeded, so the Upload destructor never unlinks a name it didn't
    // create.
    up->temp = tmpl;
    // Uploads and downloads draw from the same counter, so within one session an id never stands
    // for both.
    int32_t id = s.next_id++;
    s.uploads[id] = up;
    return Reply().int32(up_granted).int32(0).int32(id).int32(block_size()).send(socket, 1024);
}

// Takes one piece: the request names id, offset and length, then length bytes follow in raw
// frames, and one answer goes back after them. Both outcomes read the whole piece first, since
// unread data frames would be taken for the next request.
bool FileStore::upload_data(FileSession& s, int socket, FrameReader& in) {
    int32_t id = in.int32();
    uint32_t offset = static_cast<uint32_t>(in.int32());
    uint32_t length = static_cast<uint32_t>(in.int32());
    auto it = s.uploads.find(id);
    // The data frames follow whatever is answered, so an unknown upload ends the connection.
    if (it == s.uploads.end()) return false;
    auto& up = *it->second;
    // A piece must begin where the last one ended and stay inside the announced size; any
    // other is read and dropped, and the upload waits for the right one.
    const bool in_order =
        !up.received && offset == up.arrived && uint64_t{offset} + length <= uint64_t{up.size};
    const int32_t block = block_size();
    std::vector<uint8_t> buf(static_cast<size_t>(block));
    const int fd = in_order ? ::open(up.temp.c_str(), O_WRONLY | O_CLOEXEC) : -1;
    Closer closer{fd};
    // For a dropped piece this starts true, as there is nothing to write; for an accepted one it
    // is false if the file could not be opened.
    bool written = !in_order || fd >= 0;
    uint64_t got = 0;
    while (got < length) {
        int n = wsclient::recv_frame(socket, buf.data(), static_cast<uint32_t>(block));
        // A frame that carries more than is left of the piece means the two sides no longer agree
        // on the stream, so the connection ends.
        if (n <= 0 || static_cast<uint64_t>(n) > length - got) return false;
        // After a failed write the remaining frames are still read, but neither hashed nor
        // written.
        if (in_order && written) {
            up.digest.add(buf.data(), static_cast<size_t>(n));
            written = pwrite_all(fd, buf.data(), static_cast<size_t>(n), offset + got);
        }
        got += static_cast<uint64_t>(n);
    }
    if (!in_order) return refuse(socket, up_refused, text_out_of_order(up.arrived));
    // close_now stands first so that it runs even when a write has failed; a close error counts as
    // a write error.
    written = closer.close_now() && written;
    if (!written) {
        // The digest has already taken in bytes that may not be on disk, so the piece can't be
        // retried; the client has to request a new upload.
        s.uploads.erase(it);
        return refuse(socket, up_refused, text_write_failed());
    }
    up.arrived += length;
    // An empty file also gets here only through a data request: a piece (0, 0) passes the order
    // check and makes 0 == 0.
    if (up.arrived == up.size) {
        // The comparison is of text, and hex() writes lower case, so the digest announced by the
        // client must be lower case as well.
        if (up.digest.hex() != up.md5) {
            s.uploads.erase(it);
            return refuse(socket, up_refused, text_md5_differs());
        }
        up.received = true;
    }
    return send_code(socket, up_received);
}

// Stores an upload that upload_data has marked as received. The id is used up whether or not
// storing works, so a client can't finish the same upload twice.
bool FileStore::finish_upload(const FileCaller& caller, FileSession& s, int socket,
                              FrameReader& in) {
    int32_t id = in.int32();
    auto it = s.uploads.find(id);
    if (it == s.uploads.end() || !it->second->received)
        return refuse(socket, up_refused, text_no_file());
    // This copy of the pointer keeps the Upload alive after the erase; when the function ends
    // without a rename, its destructor removes the temporary file.
    auto up = it->second;
    s.uploads.erase(it);
    int64_t file_id = 0;
    try {
        db_.transaction([&] {
            db_.execute(
                "insert into SYS_UPFILE (filename, filesize, type, md5sum, path, owner_div, "
                "owner_user_id, created) values (?1, ?2, 0, ?3, '', ?4, ?5, ?6)",
                {up->name, int64_t{up->size}, up->md5, caller.user->division,
                 int64_t{caller.user->user_id}, now_seconds()});
            file_id = db_.last_insert_id();
            // The row's id is the file's name on disk, so the insert has to come before the
            // rename.
            fs::path target = files_ / std::to_string(file_id);
            // A failed rename is raised as DbError so that it leaves the transaction as an error
            // and the catch below answers it like a failed insert.
            if (::rename(up->temp.c_str(), target.c_str()) != 0) throw DbError("rename failed");
            // The old name no longer exists, and clearing it keeps the destructor from unlinking
            // it.
            up->temp.clear();
        });
    } catch (const DbError& e) {
        log_line(std::string("upload not stored: ") + e.what());
        return refuse(socket, up_refused, text_cannot_store());
    }
    return Reply().int32(up_stored).int32(static_cast<int32_t>(file_id)).send(socket, 1024);
}

bool FileStore::request_download(const FileCaller& caller, FileSession& s, int socket,
                                 FrameReader& in) {
    int32_t file_id = in.int32();
    // A caller without a user may fetch just the one item named by only_file; anything else ends
    // the connection without a reason.
    if (!caller.user && caller.only_file != file_id) return false;
    // A null type counts as a plain file; folders have type 1 and go through folder_download.
    auto rows = db_.query(
        "select filename, filesize, md5sum from SYS_UPFILE where id = ?1 and "
        "coalesce(type, 0) = 0",
        {int64_t{file_id}});
    fs::path path = files_ / std::to_string(file_id);
    struct stat st {};
    if (rows.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return refuse(socket, down_refused, text_no_file());
    // The size comes from the file on disk, not from the row, and download_data checks its ranges
    // against this figure.
    FileSession::Download d{path, static_cast<uint32_t>(st.st_size)};
    int32_t id = s.next_id++;
    s.downloads[id] = d;
    return Reply()
        .int32(down_granted)
        .string(text_of(rows[0][0]))
        .int32(static_cast<int32_t>(d.size))
        .int32(id)
        .string(text_of(rows[0][2]))
        .int32(block_size())
        .send(socket, 1024);
}

// Sends one requested range. Nothing about progress is kept, so a client may ask for ranges in any
// order and repeat them until finish_download drops the id.
bool FileStore::download_data(FileSession& s, int socket, FrameReader& in) {
    int32_t id = in.int32();
    uint32_t offset = static_cast<uint32_t>(in.int32());
    uint32_t length = static_cast<uint32_t>(in.int32());
    auto it = s.downloads.find(id);
    if (it == s.downloads.end() || uint64_t{offset} + length > it->second.size)
        return refuse(socket, down_refused, text_no_file());
    int fd = ::open(it->second.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refuse(socket, down_refused, text_no_file());
    const size_t block = static_cast<size_t>(block_size());
    std::vector<uint8_t> buf(block);
    // Every data frame begins with this code, written once; the reads below fill the buffer from
    // byte 4 on and leave it in place.
    wsclient::put_int32(buf.data(), down_data);
    uint64_t done = 0;
    bool ok = true;
    while (ok && done < length) {
        // Four bytes of each frame are taken by the code. With a block of 64 and a length of 150,
        // the payloads are 60, 60 and 30 bytes.
        size_t want = std::min<uint64_t>(block - 4, length - done);
        ssize_t n = ::pread(fd, buf.data() + 4, want, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file is now shorter than it was when the download was granted.
        if (n <= 0) {
            // The file changed under us: the client hears a refusal, not wrong bytes.
            ok = refuse(socket, down_refused, text_no_file()) && false;
            break;
        }
        ok = wsclient::send_whole_frame(socket, buf.data(), 4 + static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
    }
    ::close(fd);
    return ok;
}

bool FileStore::finish_download(FileSession& s, int socket, FrameReader& in) {
    int32_t id = in.int32();
    if (s.downloads.erase(id) == 0) return refuse(socket, down_refused, text_no_file());
    return send_code(socket, down_finished);
}

// Returns the reason for a refusal, or nothing if the deletion is allowed. An unknown id is
// refused for an admin too, because the row is looked up first. Ownership needs both division and
// user id to match.
std::optional<std::string> FileStore::may_delete(const FileCaller& caller, int32_t file_id) {
    auto rows = db_.query("select owner_div, owner_user_id from SYS_UPFILE where id = ?1",
                          {int64_t{file_id}});
    if (rows.empty()) return text_no_file();
    if (caller.admin) return std::nullopt;
    if (text_of(rows[0][0]) == caller.user->division && int_of(rows[0][1]) == caller.user->user_id)
        return std::nullopt;
    return text_not_own();
}

// Works for files and folders alike, since remove_all takes either. Errors from the disk are
// ignored: once the row is gone, the item can no longer be requested.
void FileStore::remove_stored(int32_t file_id) {
    db_.execute("delete from SYS_UPFILE where id = ?1", {int64_t{file_id}});
    std::error_code ec;
    fs::remove_all(files_ / std::to_string(file_id), ec);
}

bool FileStore::delete_one(const FileCaller& caller, int socket, FrameReader& in) {
    int32_t file_id = in.int32();
    if (auto why = may_delete(caller, file_id)) return refuse(socket, del_refused, *why);
    remove_stored(file_id);
    return send_code(socket, del_done);
}

bool FileStore::delete_many(const FileCaller& caller, int socket, FrameReader& in) {
    // The count and the ids come in a frame of their own after the request. A count of 0 is simply
    // answered as done.
    in.next_frame();
    int32_t count = in.int32();
    if (count < 0 || count > max_delete_count) return false;
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < count; ++i) ids.push_back(in.int32());
    // All or none: every file is checked before any goes.
    for (int32_t id : ids)
        if (auto why = may_delete(caller, id)) return refuse(socket, del_refused, *why);
    db_.transaction([&] {
        // An id given twice passes both checks above, because nothing has been removed by then;
        // its second removal finds no row and no file.
        for (int32_t id : ids) remove_stored(id);
    });
    return send_code(socket, del_done);
}

// Receives a whole folder in lock step: block size, header and space check, list of directories
// and files, then the files one by one, and last the row. Content goes into a temporary directory
// that becomes visible under its id only when everything listed has arrived.
bool FileStore::folder_upload(const FileCaller& caller, int socket) {
    const int32_t block = block_size();
    auto status_frame = [&](int32_t v) { return Reply().int32(v).send(socket, 128); };
    if (!status_frame(20) || !status_frame(block)) return false;
    std::string tmpl = incoming_template(files_);
    if (!::mkdtemp(tmpl.data())) return false;
    // Removes the partly received tree on the early returns and on exceptions; dir is emptied once
    // the tree has its final name.
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            if (!dir.empty()) fs::remove_all(dir, ec);
        }
    } cleanup{tmpl};
    const fs::path root = tmpl;
    FrameReader s(socket, static_cast<uint32_t>(block));
    auto stream_status = [&](int32_t v) {
        return Reply().int32(v).send(socket, static_cast<uint32_t>(block));
    };

    s.next_frame();
    std::string name = s.string(max_file_name);
    s.string(64);
    int64_t total = 0;
    s.bytes(&total, 8);
    // The total arrives as eight bytes, high byte first: 00 00 00 00 00 00 01 00 is 256.
    total = static_cast<int64_t>(be64toh(static_cast<uint64_t>(total)));
    struct statvfs v {};
    // Here a failing statvfs refuses the folder, unlike in request_upload. The result of the send
    // is returned, so after this refusal the connection can go on.
    if (total < 0 || ::statvfs(files_.c_str(), &v) != 0 ||
        static_cast<unsigned __int128>(v.f_bavail) * v.f_frsize <= static_cast<uint64_t>(total))
        return stream_status(18);
    if (!stream_status(19)) return false;

    auto read_int64 = [&] {
        uint64_t x;
        s.bytes(&x, 8);
        return static_cast<int64_t>(be64toh(x));
    };
    s.next_frame();
    int32_t dirs = s.int32();
    if (dirs < 0 || dirs > max_entries) return false;
    for (int32_t i = 0; i < dirs; ++i) {
        std::string d = s.string(max_relative_path);
        // "&& false" sends the status and then ends the connection even if the send worked, since
        // the client's remaining frames would otherwise be read as new requests.
        if (!relative_ok(d)) return stream_status(45) && false;
        std::error_code ec;
        fs::create_directories(root / d, ec);
        if (ec) return stream_status(22) && false;
    }
    int32_t files = s.int32();
    if (files < 0 || files > max_entries) return false;
    std::map<std::string, int64_t> listed;
    for (int32_t i = 0; i < files; ++i) {
        std::string f = s.string(max_relative_path);
        s.string(64);
        int64_t size = read_int64();
        if (!relative_ok(f) || size < 0) return stream_status(45) && false;
        // A path listed twice keeps the later size and counts as one entry.
        listed[f] = size;
    }
    std::vector<uint8_t> buf(static_cast<size_t>(block));
    std::set<std::string> received;
    for (;;) {
        s.next_frame();
        int32_t kind = s.int32();
        // Each round opens with a frame holding a number: 2 announces a file, 4 ends the list, and
        // anything else ends the connection.
        if (kind == 4) break;
        if (kind != 2) return false;
        s.next_frame();
        std::string f = s.string(max_relative_path);
        s.string(64);
        int64_t size = read_int64();
        auto it = listed.find(f);
        // Only listed paths with the listed size are accepted. These paths have already passed
        // relative_ok, so the target can be built from them without a second check.
        if (it == listed.end() || it->second != size) return stream_status(48) && false;
        fs::path target = root / f;
        std::error_code ec;
        // Covers files whose directory wasn't in the directory list. An error here isn't tested,
        // because the open below then fails and is reported.
        fs::create_directories(target.parent_path(), ec);
        int fd =
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return stream_status(24) && false;
        int64_t got = 0;
        bool ok = true;
        // The content comes as raw frames read straight from the socket, not through s. For an
        // empty file the loop doesn't run, and the open has already created it.
        while (got < size) {
            int n = wsclient::recv_frame(socket, buf.data(), static_cast<uint32_t>(block));
            if (n <= 0 || n > size - got) {
                ::close(fd);
                return false;
            }
            ok = ok && write_all(fd, buf.data(), static_cast<size_t>(n));
            got += n;
        }
        ok = ::close(fd) == 0 && ok;
        if (!ok) return stream_status(28) && false;
        received.insert(f);
        if (!stream_status(29) || !stream_status(31)) return false;
    }
    // received is a set holding listed paths only, so equal sizes mean that each listed file came.
    // With three files listed and one of two sent twice, it is 2 against 3 and the folder is
    // refused.
    if (received.size() != listed.size()) return stream_status(28) && false;
    int64_t folder_id = 0;
    try {
        db_.transaction([&] {
            // A folder has no digest; its md5sum is a fresh token, since foreign access to a
            // stored item is granted by that column.
            db_.execute(
                "insert into SYS_UPFILE (filename, filesize, type, md5sum, path, owner_div, "
                "owner_user_id, created) values (?1, ?2, 1, ?3, '', ?4, ?5, ?6)",
                {name, total, random_token(), caller.user->division, int64_t{caller.user->user_id},
                 now_seconds()});
            folder_id = db_.last_insert_id();
            // Moves the whole tree with one rename, inside the transaction for the same reason as
            // in finish_upload.
            if (::rename(tmpl.c_str(), (files_ / std::to_string(folder_id)).c_str()) != 0)
                throw DbError("rename failed");
            cleanup.dir.clear();
        });
    } catch (const DbError&) {
        return stream_status(32) && false;
    }
    return Reply()
        .int32(27)
        .int32(static_cast<int32_t>(folder_id))
        .send(socket, static_cast<uint32_t>(block));
}

// The sending side in lock step: after each stage it waits for the client's expected number (1, 2,
// 4, then 42 after each file), and any other answer ends the connection.
bool FileStore::folder_download(const FileCaller& caller, int socket, FrameReader& in) {
    int32_t folder_id = in.int32();
    if (!caller.user && caller.only_file != folder_id) return false;
    auto status_frame = [&](int32_t v) { return Reply().int32(v).send(socket, 128); };
    auto rows = db_.query("select filename, filesize from SYS_UPFILE where id = ?1 and type = 1",
                          {int64_t{folder_id}});
    fs::path root = files_ / std::to_string(folder_id);
    // Refused before the block size is sent, so the result of the send is returned and the
    // connection stays usable.
    if (rows.empty() || !fs::is_directory(root)) return status_frame(34);
    const int32_t block = block_size();
    if (!status_frame(33) || !status_frame(block)) return false;
    in.next_frame();
    if (in.int32() != 1) return false;
    if (!status_frame(35)) return false;

    std::vector<std::string> dirs;
    std::vector<std::pair<std::string, uint64_t>> files;
    // Taken once; the total, the list and the transfer loop below all use these same names and
    // sizes, so they agree with each other even if the directory changes meanwhile.
    list_tree(root, dirs, files);
    uint64_t total = 0;
    for (auto& f : files) total += f.second;
    wsclient::FrameStream out(socket, block);
    FrameReader s(socket, static_cast<uint32_t>(block));
    try {
        out.write_string(text_of(rows[0][0]));
        out.write_string("");
        out.write_int64(static_cast<int64_t>(total));
        out.flush();
        s.next_frame();
        if (s.int32() != 2) return false;
        out.write_int32(40);
        out.flush();
        out.write_int32(5);
        out.write_int32(static_cast<int32_t>(dirs.size()));
        for (auto& d : dirs) out.write_string(d);
        out.write_int32(static_cast<int32_t>(files.size()));
        for (auto& f : files) {
            out.write_string(f.first);
            out.write_string("");
            out.write_int64(static_cast<int64_t>(f.second));
        }
        out.flush();
        s.next_frame();
        if (s.int32() != 4) return false;
        out.write_int32(41);
        out.flush();
        std::vector<uint8_t> buf(static_cast<size_t>(block));
        for (auto& f : files) {
            int fd = ::open((root / f.first).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return false;
            // Closes the file on the returns below and when a write to out throws.
            Closer closer{fd};
            out.write_int32(2);
            out.flush();
            out.write_string(f.first);
            out.write_string("");
            out.write_int64(static_cast<int64_t>(f.second));
            out.flush();
            uint64_t done = 0;
            bool ok = true;
            while (ok && done < f.second) {
                // There is no leading code in these frames, so a whole block is content: with a
                // block of 64, a file of 150 bytes goes out as 64, 64 and 22.
                size_t want = std::min<uint64_t>(static_cast<uint64_t>(block), f.second - done);
                ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(done));
                if (n < 0 && errno == EINTR) continue;
                // Each frame must be exactly what is missing or a whole block.
                if (n != static_cast<ssize_t>(want))
                    ok = false;
                else
                    ok = wsclient::send_whole_frame(socket, buf.data(), want);
                done += want;
            }
            if (!ok) return false;
            s.next_frame();
            if (s.int32() != 42) return false;
        }
        out.write_int32(4);
        out.flush();
    } catch (const wsclient::QZException&) {
        return false;
    }
    return true;
}

}  // namespace qzserver
