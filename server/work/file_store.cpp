/*
 * Serves the file requests of a connection: handles picks out the codes, and serve runs one
 * request and returns false when the connection is to be closed. An upload goes from grant through
 * data pieces to finish, its state held in the connection's FileSession under an id; the data sits
 * in a temporary file until finish gives it a row and renames it to that row's id. A download is
 * granted under an id from the same counter and read in pieces. Deletion checks the right to
 * delete before it touches row or file.
 */
#include "server/work/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "server/net/crypto.h"
#include "server/net/log.h"
#include "server/store/schema.h"
#include "server/work/file_store_io.h"
#include "wsclient/frame.h"

namespace qzserver {

namespace fs = std::filesystem;

namespace {

constexpr int32_t up_request = 0x20001, up_granted = 0x20002, up_data = 0x20003,
                  up_received = 0x20004, up_finish = 0x20005, up_stored = 0x20006,
                  up_refused = 0x20007;
constexpr int32_t down_request = 0x21001, down_granted = 0x21002, down_data_request = 0x21003,
                  down_data = 0x21004, down_finish = 0x21005, down_finished = 0x21006,
                  down_refused = 0x21007;
constexpr int32_t del_one = 0x22001, del_done = 0x22002, del_many = 0x22003, del_refused = 0x22004;
constexpr int32_t folder_up = 0x23001, folder_down = 0x23002;
constexpr int32_t max_delete_count = 10000;

int64_t now_seconds() {
    return static_cast<int64_t>(::time(nullptr));
}

bool send_code(int socket, int32_t code) {
    uint8_t b[4];
    wsclient::put_int32(b, code);
    return wsclient::send_whole_frame(socket, b, 4);
}

bool refuse(int socket, int32_t code, const std::string& reason_utf8_free) {
    return Reply().int32(code).string(reason_utf8_free).send(socket, 1024);
}

// The fixed reasons of refusals, in the stored (GBK) form.
struct Reasons {
    std::string md5_differs = platform::gbk("文件MD5不一致");
    std::string no_file = platform::gbk("文件已失效");
    std::string name_too_long = platform::gbk("文件名太长，最多260个字节");
    std::string no_space = platform::gbk("服务器没有足够空间");
    std::string cannot_store = platform::gbk("服务器无法保存文件");
    std::string write_failed = platform::gbk("服务器写入文件出错");
    std::string not_own = platform::gbk("只能删除自己上传的文件");
    std::string too_many_uploads = platform::gbk("同时上传的文件过多，请等其他文件上传完再试");
};
const Reasons& reasons() {
    static const Reasons r;
    return r;
}
std::string text_out_of_order(uint64_t expected) {
    return platform::gbk("上传数据不连续，应从第" + std::to_string(expected) + "字节接着上传");
}

struct Md5 {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Md5() { EVP_DigestInit_ex(ctx, EVP_md5(), nullptr); }
    ~Md5() { EVP_MD_CTX_free(ctx); }
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void add(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    // Finishes the digest, so it can be called once and nothing may be added afterwards;
    // upload_data calls it only when the last byte has arrived.
    std::string hex() {
        unsigned char d[16];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, d, &n);
        return qzserver::hex(std::string_view(reinterpret_cast<const char*>(d), 16));
    }
};

}  // namespace

// An upload arrives in pieces, each (offset, length) following the one before, and is
// hashed as it comes; it is received once the last byte is there and the digest matches.
struct FileSession::Upload {
    // The data frames of one piece: written at its offset and hashed when it is the next
    // one in order, read and dropped when not. False when the connection ends first;
    // written tells whether all of an ordered piece reached the file.
    struct Piece {
        uint32_t offset = 0;
        uint32_t length = 0;
        bool in_order = false;
    };
    bool receive(int socket, int32_t block, const Piece& piece, bool& written);

    std::string name;
    uint32_t size = 0;
    std::string md5;
    std::string temp;
    uint64_t arrived = 0;  // bytes written so far, from offset 0
    Md5 digest;
    bool received = false;
    std::atomic<size_t>* counted = nullptr;  // the session's count of open grants
    // Runs however an upload ends, so the temporary file and the grant are given back on every
    // path. An empty temp means there is no file, or that add_stored has moved it.
    ~Upload() {
        if (!temp.empty()) ::unlink(temp.c_str());
        if (counted) --*counted;
    }
};

bool FileSession::Upload::receive(int socket, int32_t block, const Piece& piece, bool& written) {
    std::vector<uint8_t> buf(static_cast<size_t>(block));
    Closer file(piece.in_order ? ::open(temp.c_str(), O_WRONLY | O_CLOEXEC) : -1);
    // For a piece out of order this stays true, as nothing was to be written; for an ordered one
    // it is false from the start when the file can't be opened.
    written = !piece.in_order || file.fd >= 0;
    // After a failed write the remaining frames are still taken off the connection and ignored;
    // otherwise the next request would be read from the middle of the data.
    auto take = [&](const uint8_t* p, size_t n, uint64_t at) {
        if (!piece.in_order || !written) return;
        digest.add(p, n);
        written = pwrite_all(file.fd, p, n, piece.offset + at);
    };
    if (!receive_raw(socket, buf, piece.length, take)) return false;
    if (piece.in_order) written = file.close_now() && written;
    return true;
}

FileSession::FileSession() = default;
FileSession::~FileSession() = default;

FileStore::FileStore(Database& db, const fs::path& data) : db_(db), files_(data / "files") {
    keep_file_ids_unique(db_);
    // Must come before the sweep, because iterating a missing directory throws.
    fs::create_directories(files_);
    // What a killed server was receiving is no file of anybody's.
    for (auto& e : fs::directory_iterator(files_))
        if (e.path().filename().string().starts_with(incoming_prefix)) fs::remove_all(e.path());
}

// The ranges also cover codes the server itself sends, such as 0x20002; these end in serve's
// default, which closes the connection.
bool FileStore::handles(int32_t code) {
    return (code >= up_request && code <= up_finish) ||
           (code >= down_request && code <= down_finish) || code == del_one || code == del_many ||
           code == folder_up || code == folder_down;
}

// Looked up again at each call and kept between 64 bytes and 16 MiB; the lower bound leaves
// download_data room for file bytes behind its 4-byte code.
int32_t FileStore::block_size() {
    auto rows = db_.query("select v from sys_config where k = 'transblock'");
    if (rows.empty()) return default_block_size;
    return static_cast<int32_t>(std::clamp<int64_t>(int_of(rows[0][0]), 64, 16 << 20));
}

bool FileStore::serve(int32_t code, const FileCaller& caller, FileSession& s, int socket,
                      FrameReader& in) {
    // Uploads and deletions read caller.user without testing it again, so this check must stay in
    // front of them. Downloads do without it, for the sake of foreign access.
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

namespace {

// Counts one more open grant for up, making room by dropping the oldest unused grant of this
// connection when the session holds all it may; false when there is no room.
bool take_grant(FileSession& s, FileSession::Upload& up) {
    // The map is ordered by id and ids count upwards, so the first match is the oldest. The
    // received flag is tested too, because an empty file can be complete with arrived still 0.
    auto oldest_unused = [&] {
        return std::find_if(s.uploads.begin(), s.uploads.end(), [](const auto& kv) {
            return kv.second->arrived == 0 && !kv.second->received;
        });
    };
    // Without a shared count the limit applies to this connection's own uploads, and counted stays
    // null, so the destructor has nothing to give back.
    if (!s.session_grants) {
        if (s.uploads.size() >= max_upload_grants) {
            auto it = oldest_unused();
            if (it == s.uploads.end()) return false;
            s.uploads.erase(it);
        }
        return true;
    }
    // Other connections may change this count at the same time. When the exchange fails, n
    // receives the current value and the limit is tested again. With 16 held, dropping an unused
    // grant brings it to 15 and this one back to 16; if another connection takes that place first,
    // the loop drops a further one.
    auto& held = *s.session_grants;
    for (size_t n = held.load();;) {
        if (n < max_upload_grants) {
            if (held.compare_exchange_weak(n, n + 1)) break;
            continue;
        }
        auto it = oldest_unused();
        if (it == s.uploads.end()) return false;
        s.uploads.erase(it);  // gives its count back
        n = held.load();
    }
    up.counted = &held;
    return true;
}

}  // namespace

bool FileStore::request_upload(const FileCaller&, FileSession& s, int socket, FrameReader& in) {
    auto up = std::make_shared<FileSession::Upload>();
    // The request is one frame of at most 1024 bytes; a longer name than the table keeps is
    // refused, not read as a broken request.
    up->name = in.string(1024);
    up->size = static_cast<uint32_t>(in.int32());
    up->md5.resize(32);
    in.bytes(up->md5.data(), 32);
    if (up->name.size() > max_file_name) return refuse(socket, up_refused, reasons().name_too_long);
    // The free space must exceed the size, not just equal it; when it is unknown the upload goes
    // ahead. Nothing is reserved, so a later write can still fail.
    if (auto room = free_bytes(files_); room && *room <= up->size)
        return refuse(socket, up_refused, reasons().no_space);
    if (!take_grant(s, *up)) return refuse(socket, up_refused, reasons().too_many_uploads);
    std::string tmpl = incoming_template(files_);
    // Creates the empty file and fills in its unique name. The descriptor isn't kept, since each
    // piece opens the file by name.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return refuse(socket, up_refused, reasons().cannot_store);
    ::close(fd);
    up->temp = tmpl;
    int32_t id = s.next_id++;
    s.uploads[id] = up;
    return Reply().int32(up_granted).int32(0).int32(id).int32(block_size()).send(socket, 1024);
}

bool FileStore::upload_data(FileSession& s, int socket, FrameReader& in) {
    const int32_t id = in.int32();
    FileSession::Upload::Piece piece;
    piece.offset = static_cast<uint32_t>(in.int32());
    piece.length = static_cast<uint32_t>(in.int32());
    auto it = s.uploads.find(id);
    // The data frames follow whatever is answered, so an unknown upload ends the connection.
    if (it == s.uploads.end()) return false;
    // With size 100000 and 65536 bytes arrived, a piece at 65536 of length 34464 ends exactly at
    // 100000 and is taken; one byte more is not. The sum is made in 64 bits because offset and
    // length together can exceed 32.
    auto& up = *it->second;
    // A piece must begin where the last one ended and stay inside the announced size; any
    // other is read and dropped, and the upload waits for the right one.
    piece.in_order = !up.received && piece.offset == up.arrived &&
                     uint64_t{piece.offset} + piece.length <= uint64_t{up.size};
    bool written = false;
    if (!up.receive(socket, block_size(), piece, written)) return false;
    if (!piece.in_order) return refuse(socket, up_refused, text_out_of_order(up.arrived));
    if (!written) {
        // The digest may already hold bytes the file lacks, so the upload can't be resumed. The
        // erase destroys what up refers to, so up must not be used after it.
        s.uploads.erase(it);
        return refuse(socket, up_refused, reasons().write_failed);
    }
    up.arrived += piece.length;
    // An announced size of 0 is completed here as well, by a piece with offset 0 and length 0.
    if (up.arrived == up.size) {
        if (up.digest.hex() != up.md5) {
            s.uploads.erase(it);
            return refuse(socket, up_refused, reasons().md5_differs);
        }
        up.received = true;
    }
    return send_code(socket, up_received);
}

bool FileStore::finish_upload(const FileCaller& caller, FileSession& s, int socket,
                              FrameReader& in) {
    int32_t id = in.int32();
    auto it = s.uploads.find(id);
    if (it == s.uploads.end() || !it->second->received)
        return refuse(socket, up_refused, reasons().no_file);
    // This copy keeps the upload alive past the erase. The id is spent whatever happens next, so a
    // second finish with it is refused.
    auto up = it->second;
    s.uploads.erase(it);
    int64_t file_id = 0;
    try {
        // The temp path goes by reference: once add_stored has cleared it, the destructor no
        // longer removes the file.
        file_id = add_stored(up->name, int64_t{up->size}, 0, up->md5, *caller.user, up->temp);
    } catch (const DbError& e) {
        log_line(std::string("upload not stored: ") + e.what());
        return refuse(socket, up_refused, reasons().cannot_store);
    }
    return Reply().int32(up_stored).int32(static_cast<int32_t>(file_id)).send(socket, 1024);
}

int64_t FileStore::add_stored(const std::string& name, int64_t size, int type,
                              const std::string& md5, const UserKey& owner, std::string& temp) {
    int64_t id = 0;
    // The row comes first because its id names the file. The rename sits inside the transaction,
    // so a failed one throws before the body completes. An upload's temporary file lies in the
    // same folder, so it is moved without copying.
    db_.transaction([&] {
        db_.execute(
            "insert into SYS_UPFILE (filename, filesize, type, md5sum, path, owner_div, "
            "owner_user_id, created) values (?1, ?2, ?3, ?4, '', ?5, ?6, ?7)",
            {name, size, int64_t{type}, md5, owner.division, int64_t{owner.user_id},
             now_seconds()});
        id = db_.last_insert_id();
        if (::rename(temp.c_str(), (files_ / std::to_string(id)).c_str()) != 0)
            throw DbError("rename failed");
        temp.clear();
    });
    return id;
}

bool FileStore::request_download(const FileCaller& caller, FileSession& s, int socket,
                                 FrameReader& in) {
    int32_t file_id = in.int32();
    // An unset only_file equals no id, so a caller with neither user nor file is turned away here
    // too.
    if (!caller.user && caller.only_file != file_id) return false;
    auto rows = db_.query(
        "select filename, filesize, md5sum from SYS_UPFILE where id = ?1 and "
        "coalesce(type, 0) = 0",
        {int64_t{file_id}});
    fs::path path = files_ / std::to_string(file_id);
    struct stat st {};
    // Both the row and a regular file on disk are needed. Folders are left out by the query, where
    // a null type counts as 0.
    if (rows.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return refuse(socket, down_refused, reasons().no_file);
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

bool FileStore::download_data(FileSession& s, int socket, FrameReader& in) {
    int32_t id = in.int32();
    uint32_t offset = static_cast<uint32_t>(in.int32());
    uint32_t length = static_cast<uint32_t>(in.int32());
    auto it = s.downloads.find(id);
    // Added in 64 bits: in 32, offset 4294967295 with length 2 would wrap to 1 and pass.
    if (it == s.downloads.end() || uint64_t{offset} + length > it->second.size)
        return refuse(socket, down_refused, reasons().no_file);
    int fd = ::open(it->second.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refuse(socket, down_refused, reasons().no_file);
    const size_t block = static_cast<size_t>(block_size());
    std::vector<uint8_t> buf(block);
    wsclient::put_int32(buf.data(), down_data);
    uint64_t done = 0;
    bool ok = true;
    while (ok && done < length) {
        // Each frame holds the code and up to block - 4 file bytes: with the default of 262144, a
        // length of 300000 goes out as 262140 and then 37860 bytes, unless a read comes back
        // short.
        size_t want = std::min<uint64_t>(block - 4, length - done);
        ssize_t n = ::pread(fd, buf.data() + 4, want, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The file changed under us: the client hears a refusal, not wrong bytes.
            ok = refuse(socket, down_refused, reasons().no_file) && false;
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
    if (s.downloads.erase(id) == 0) return refuse(socket, down_refused, reasons().no_file);
    return send_code(socket, down_finished);
}

std::optional<std::string> FileStore::may_delete(const FileCaller& caller, int32_t file_id) {
    auto rows = db_.query("select owner_div, owner_user_id from SYS_UPFILE where id = ?1",
                          {int64_t{file_id}});
    if (rows.empty()) return reasons().no_file;
    if (caller.admin) return std::nullopt;
    if (text_of(rows[0][0]) == caller.user->division && int_of(rows[0][1]) == caller.user->user_id)
        return std::nullopt;
    return reasons().not_own;
}

void FileStore::remove_stored(int32_t file_id) {
    // The same call serves files and folder trees, as remove_all takes both. With ec, a file
    // system error raises no exception.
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
    in.next_frame();
    int32_t count = in.int32();
    // A count out of range closes the connection without a reply; 0 is allowed and answered as
    // done.
    if (count < 0 || count > max_delete_count) return false;
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < count; ++i) ids.push_back(in.int32());
    // All or none: every file is checked before any goes.
    for (int32_t id : ids)
        if (auto why = may_delete(caller, id)) return refuse(socket, del_refused, *why);
    // An id sent twice passes the check both times, and its second removal finds nothing left to
    // delete.
    db_.transaction([&] {
        for (int32_t id : ids) remove_stored(id);
    });
    return send_code(socket, del_done);
}

}  // namespace qzserver
