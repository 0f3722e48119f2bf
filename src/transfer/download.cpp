/*
 * Fetches a stored file in a fixed conversation: request and grant, data request and data frames,
 * finish and its confirmation. The main path holds a request lock throughout, writes into a
 * temporary file, checks the MD5, has the server confirm the end and only then moves the file to
 * its target. Its errors are thrown, and download_file turns them into -1. The step functions at
 * the end send the same messages one at a time and return numeric codes, leaving the order, the
 * lock and the storage to their caller.
 */
#include "transfer/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/files.h"
#include "platform/prompts.h"
#include "platform/text.h"
#include "transfer/exchange.h"
#include "transfer/local_files.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"

namespace transfer {

using wsclient::QZException;

namespace {

// Odd codes are sent from here, and each is answered by the even code that follows it.
constexpr int32_t code_request = 0x21001, code_granted = 0x21002, code_data_request = 0x21003,
                  code_data = 0x21004, code_finish = 0x21005, code_finished = 0x21006;
// Limit for grants and confirmations; receive_answer reports a larger frame as not arrived.
constexpr uint32_t control_capacity = 1024;

struct Grant {
    std::string name;
    uint32_t size = 0;
    int32_t download_id = -1;
    std::string md5;
    int32_t block_size = 0;
};

// The caller must have matched code_granted first: a body under 4 bytes cannot pass that test, so
// skipping the code stays in bounds. A body cut short makes the reader throw.
Grant read_grant(const Answer& a) {
    wsclient::BodyReader in(a.body.data() + 4, a.body.size() - 4);
    Grant g;
    g.name = in.string();
    // The size travels as a signed 32-bit value and is reread as unsigned: 3 GiB arrives as
    // -1073741824 and becomes 3221225472.
    g.size = static_cast<uint32_t>(in.int32());
    g.download_id = in.int32();
    g.md5 = in.string();
    g.block_size = in.int32();
    return g;
}

bool send_request(int socket, int32_t code, int32_t value) {
    uint8_t b[8];
    wsclient::put_int32(b, code);
    wsclient::put_int32(b + 4, value);
    return send_whole_frame(socket, b, sizeof b);
}

bool send_data_request(int socket, int32_t download_id, int32_t offset, int32_t length) {
    uint8_t h[16];
    wsclient::put_int32(h, code_data_request);
    wsclient::put_int32(h + 4, download_id);
    wsclient::put_int32(h + 8, offset);
    wsclient::put_int32(h + 12, length);
    return send_whole_frame(socket, h, sizeof h);
}

// The temporary file of one download; removed when the job ends without keeping it.
struct TempFile {
    std::string path;
    FileHandle file;
    // Set once the file has reached its target; until then the destructor deletes it.
    bool done = false;
    ~TempFile() {
        // The descriptor is closed before the unlink. An empty path means no file was ever
        // created.
        file.reset();
        if (!path.empty() && !done) ::unlink(path.c_str());
    }
};

// pwrite may take less than it was given, so the loop carries on from there: if 40000 of 65536
// bytes are written, 25536 remain, at an offset 40000 higher.
void write_at(int fd, const uint8_t* data, size_t n, uint64_t at) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        // A result of 0 sets no errno; it is reported as EIO, since retrying it could loop
        // forever.
        if (w <= 0) throw QZException(wsclient::err_write_file, errno_text(w < 0 ? errno : EIO));
        data += w;
        n -= static_cast<size_t>(w);
        at += static_cast<uint64_t>(w);
    }
}

}  // namespace

// The name is converted first, so the tests below see the same bytes the file system will get. The
// error text keeps the name as it was sent.
std::string checked_name(const std::string& wire_name, int32_t code) {
    static const std::string bad = platform::gbk("服务器给出的文件名无效: ");
    std::string native;
    try {
        native = platform::utf8(wire_name);
    } catch (const platform::TextError&) {
        throw QZException(code, bad + wire_name);
    }
    // The name is appended to a folder: "../x" would lead out of it, and a NUL would cut the path
    // short in system calls. A name such as "..x" is allowed.
    if (native.empty() || native == "." || native == ".." ||
        native.find('/') != std::string::npos || native.find('\0') != std::string::npos)
        throw QZException(code, bad + wire_name);
    return native;
}

namespace {

// The server's grant for file_id, checked against the offer's digest (when there is one)
// and for a block size that holds data.
Grant request_download(int socket, int32_t file_id, const std::string& expected_md5) {
    if (!send_request(socket, code_request, file_id))
        throw QZException(wsclient::err_connection_broken);
    Answer answer = receive_answer(socket, control_capacity);
    if (!answer.arrived) throw QZException(wsclient::err_connection_broken);
    if (answer.code() != code_granted) throw QZException(wsclient::err_download_refused);
    // The grant is checked before any disk space or buffer is taken. Block sizes from 5 to
    // 16777216 pass; the upper bound matters because receive_contents allocates a whole block.
    Grant g = read_grant(answer);
    // The server holds another file under this id than the one that was offered.
    if (!expected_md5.empty() && g.md5 != expected_md5)
        throw QZException(wsclient::err_md5_mismatch);
    // The block must hold the data code and at least one byte of the file.
    if (g.block_size <= 4 || g.block_size > max_block_size)
        throw QZException(wsclient::err_download_refused, platform::gbk("服务器给出的块大小无效"));
    return g;
}

// A temporary file in folder holding size bytes of disk, so that a full disk shows before
// any data.
void open_temp(TempFile& temp, const std::string& folder, uint64_t size) {
    // The folder must already end in '/'. With the temporary file there, a target in the same
    // folder needs no copy between file systems.
    std::string tmpl = folder + ".qzdownload-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) throw QZException(wsclient::err_open_file, errno_text(errno));
    // The path is stored before the next step that can throw, so a failed reservation still
    // removes the file.
    temp.path = tmpl;
    temp.file = FileHandle(fd);
    // posix_fallocate rejects a length of 0, so an empty file skips it.
    if (size > 0) {
        // The error comes back as the result, not in errno. Where the file system cannot reserve
        // space, ftruncate only sets the length, and a full disk then shows up while writing.
        int e = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
        if (e == EOPNOTSUPP || e == EINVAL)
            e = ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
        if (e != 0) throw QZException(wsclient::err_open_file, errno_text(e));
    }
}

// The whole file, asked for at once and received in data frames of the granted block.
void receive_contents(int socket, const Grant& g, int fd, Progress& progress) {
    // The cast sends back the same 32 bits the grant carried. For an empty file the request still
    // goes out, but no data frame is awaited.
    if (!send_data_request(socket, g.download_id, 0, static_cast<int32_t>(g.size)))
        throw QZException(wsclient::err_connection_broken);
    // The block counts the 4-byte code: with a block of 4100, a file of 10000 bytes can arrive as
    // 4096, 4096 and 1808 bytes.
    const uint32_t block = static_cast<uint32_t>(g.block_size);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[block]);
    progress.last_percent = 1;
    uint64_t received = 0;
    while (received < g.size) {
        int n = wsclient::recv_frame(socket, buffer.get(), block);
        if (n <= 0) throw QZException(wsclient::err_connection_broken);
        // A frame under 4 bytes leaves the code at 0 and is rejected, so the subtraction below
        // cannot wrap.
        int32_t code = 0;
        if (n >= 4) wsclient::get_int32(buffer.get(), code);
        if (code != code_data) throw QZException(wsclient::err_file_expired);
        const size_t bytes = static_cast<size_t>(n) - 4;
        // More than is missing: the frame belongs to nothing the file has.
        if (bytes > g.size - received) throw QZException(wsclient::err_connection_broken);
        // Data frames are read without an offset of their own; the count received so far places
        // them, so they must arrive in file order.
        write_at(fd, buffer.get() + 4, bytes, received);
        received += bytes;
        progress.percent(received, g.size, texts::download_verb());
    }
}

// The received bytes must have the server's digest; then the file is closed with the
// user's file mode.
void seal(TempFile& temp, const Grant& g) {
    // The digest is taken from the file itself, through the descriptor, so this must come before
    // the close.
    if (md5_of(temp.file.get(), g.size) != g.md5) throw QZException(wsclient::err_md5_mismatch);
    // mkostemp creates the file with mode 0600, hence the change to the user's default.
    if (::fchmod(temp.file.get(), platform::default_file_mode()) != 0)
        throw QZException(wsclient::err_write_file, errno_text(errno));
    // close can report a late write error, which a destructor would lose. release() gives up
    // ownership first, so the descriptor is not closed twice.
    if (::close(temp.file.release()) != 0)
        throw QZException(wsclient::err_write_file, errno_text(errno));
}

// Any answer but the confirmation throws; since the move comes later, the target is then never
// created.
void finish_download(int socket, int32_t download_id) {
    if (!send_request(socket, code_finish, download_id))
        throw QZException(wsclient::err_connection_broken);
    Answer answer = receive_answer(socket, control_capacity);
    if (!answer.arrived) throw QZException(wsclient::err_connection_broken);
    if (answer.code() != code_finished)
        throw QZException(wsclient::err_download_refused, answer.reason());
}

// expected_md5 empty: the server's digest is the only one the bytes must have.
void download_checked_or_throw(wsclient::WorkConnection* given, int32_t file_id,
                               const std::string& folder_in, const std::string* target_path,
                               const std::string& expected_md5, Progress& progress) {
    // The lock is declared after the connection it refers to, so it is released first, while a
    // connection made for this call still exists.
    ConnectionInUse use(given);
    wsclient::RequestLock lock(use.get());
    progress.begin(104, platform::gbk("请求下载文件..."));
    std::string folder = folder_in;
    if (folder.empty() || folder.back() != '/') folder += '/';
    const int socket = use.socket();

    const Grant g = request_download(socket, file_id, expected_md5);
    // Only a name from the server goes through checked_name; a given target path is used as it
    // stands. A bad name throws before a temporary file exists.
    const std::string target =
        target_path ? *target_path : folder + checked_name(g.name, wsclient::err_download_refused);
    // From here on, an exception from any step unwinds through this object, which deletes the
    // partial file.
    TempFile temp;
    open_temp(temp, folder, g.size);
    progress.advance(1, progress_text(texts::download_verb(), 0, g.size));
    receive_contents(socket, g, temp.file.get(), progress);
    progress.advance(1, platform::gbk("校验文件完整性..."));
    seal(temp, g);
    progress.advance(1, platform::gbk("请求下载完成..."));
    finish_download(socket, g.download_id);
    progress.advance(1, platform::gbk("移动文件..."));
    move_no_replace(temp.path, target);
    // Set only after the move has returned: if it throws, the temporary file is still deleted.
    temp.done = true;
    static const std::string finished = platform::gbk("完成");
    // The file is in place: a stop asked for now comes too late to matter.
    progress.notify(1, 0, finished.c_str());
    progress.end(finished.c_str());
}

}  // namespace

void download_file_or_throw(wsclient::WorkConnection* given, int32_t file_id,
                            const std::string& folder, const std::string* target_path,
                            Progress& progress) {
    download_checked_or_throw(given, file_id, folder, target_path, {}, progress);
}

void download_offered_file_or_throw(wsclient::WorkConnection* given, int32_t file_id,
                                    const std::string& folder, const std::string& target_path,
                                    const std::string& offered_md5, Progress& progress) {
    // An offer without a digest names no file that could be checked.
    if (offered_md5.empty()) throw QZException(wsclient::err_md5_mismatch);
    download_checked_or_throw(given, file_id, folder, &target_path, offered_md5, progress);
}

int32_t download_file(wsclient::WorkConnection* connection, int32_t file_id,
                      const std::string& folder, const std::string* target_path,
                      ProgressCallback callback, intptr_t user) {
    platform::BusyCursor busy;
    Progress progress(callback, user);
    try {
        download_file_or_throw(connection, file_id, folder, target_path, progress);
        return 0;
    } catch (const QZException& e) {
        // Progress is ended before an error box appears. A cancelled download shows none but still
        // returns -1.
        progress.end("");
        if (e.code != wsclient::err_cancelled) wsclient::show(e);
        return -1;
    }
}

// A missing connection or null record throws, while trouble in the exchange is returned: 7 when
// sending or receiving fails, 11 for a refusal or an unreadable grant.
int32_t request_download(wsclient::WorkConnection* connection, const void* input_record,
                         DownloadRecord* output) {
    if (!connection) throw QZException(wsclient::err_not_connected);
    const int socket = connection->socket_of();
    if (!input_record || !output) throw QZException(wsclient::err_null_pointer);
    int32_t file_id;
    // Read before output is written, so both pointers may name the same record, where size later
    // replaces the id. memcpy asks for no alignment of the input.
    std::memcpy(&file_id, static_cast<const uint8_t*>(input_record) + 264, 4);
    if (!send_request(socket, code_request, file_id)) return 7;
    Answer a = receive_answer(socket, control_capacity);
    if (!a.arrived) return 7;
    if (a.code() != code_granted) return 11;
    Grant g;
    try {
        g = read_grant(a);
    } catch (const QZException&) {
        return 11;
    }
    // Longer texts are cut so that the last byte of each field is left alone. No terminator is
    // added here; the text ends at a zero already in the record.
    std::memcpy(output->file_name, g.name.data(), std::min<size_t>(g.name.size(), 263));
    output->size = static_cast<int32_t>(g.size);
    output->download_id = g.download_id;
    std::memcpy(output->md5, g.md5.data(), std::min<size_t>(g.md5.size(), 35));
    output->block_size = g.block_size;
    return 0;
}

// Returns 0 only after exactly length bytes have been stored. On 7 or 12 the buffer may already
// hold the first part of the data.
int32_t receive_download_data(wsclient::WorkConnection* connection, int32_t download_id,
                              int32_t block_size, int32_t offset, int32_t length, void* buffer) {
    if (!connection) throw QZException(wsclient::err_not_connected);
    const int socket = connection->socket_of();
    // The block size comes from the caller here, so it gets the same bounds as in a grant before
    // it sizes the frame buffer.
    if (block_size <= 4 || block_size > max_block_size || length < 0 || (length > 0 && !buffer))
        return 7;
    if (!send_data_request(socket, download_id, offset, length)) return 7;
    std::unique_ptr<uint8_t[]> frame(new uint8_t[static_cast<size_t>(block_size)]);
    auto out = static_cast<uint8_t*>(buffer);
    int64_t got = 0;
    while (got < length) {
        int n = wsclient::recv_frame(socket, frame.get(), static_cast<uint32_t>(block_size));
        if (n <= 0) return 7;
        int32_t code = 0;
        if (n >= 4) wsclient::get_int32(frame.get(), code);
        if (code != code_data) return 12;
        const int64_t bytes = n - 4;
        if (bytes > length - got) return 7;  // never past length
        std::memcpy(out + got, frame.get() + 4, static_cast<size_t>(bytes));
        got += bytes;
    }
    return 0;
}

// Counterpart of the file-local overload that takes a socket: it returns 7 for a failed exchange
// and 13 for any other answer instead of throwing.
int32_t finish_download(wsclient::WorkConnection* connection, int32_t download_id) {
    if (!connection) throw QZException(wsclient::err_not_connected);
    const int socket = connection->socket_of();
    if (!send_request(socket, code_finish, download_id)) return 7;
    Answer a = receive_answer(socket, control_capacity);
    if (!a.arrived) return 7;
    return a.code() == code_finished ? 0 : 13;
}

}  // namespace transfer
