/*
 * Sends one local file to the work server in three steps: a request with name, size and MD5 that
 * is answered by a grant, one data header followed by the raw bytes, and a finish message answered
 * with the stored file's id. upload_file runs the whole exchange and turns a QZException into -1,
 * while upload_file_or_throw does the work and reports through Progress. request_upload,
 * send_upload_data and finish_upload are the same steps for a caller that drives the connection
 * itself; they must run in that order, with the upload id and block size of the grant passed on to
 * the later ones.
 */
#include "transfer/upload.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/prompts.h"
#include "platform/text.h"
#include "transfer/exchange.h"
#include "transfer/local_files.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"

namespace transfer {

using wsclient::QZException;

namespace {

// Each message sent has an odd code and the answer that accepts it is the next number: 0x20001 is
// accepted by 0x20002. An answer with another code counts as a refusal.
constexpr int32_t code_request = 0x20001, code_granted = 0x20002, code_data = 0x20003,
                  code_received = 0x20004, code_finish = 0x20005, code_stored = 0x20006;
constexpr uint32_t control_capacity = 1024;

// The request body; the 1024-byte buffer of the catalogue bounds the name.
std::vector<uint8_t> request_body(std::string_view name, uint32_t size, std::string_view md5) {
    // Code and name length take 8 bytes, the size 4 and the MD5 32. A ten-byte name gives 54
    // bytes, and the longest name that fits is 1024 - 44 = 980 bytes.
    const size_t length = 8 + name.size() + 4 + 32;
    // The MD5 travels without a length of its own and is copied as exactly 32 bytes, so any other
    // length must stop here.
    if (length > control_capacity || md5.size() != 32) throw QZException(-1, "IMsgBase err");
    std::vector<uint8_t> body(length);
    uint8_t* p = body.data();
    p += wsclient::put_int32(p, code_request);
    p += wsclient::put_string(p, name);
    p += wsclient::put_int32(p, static_cast<int32_t>(size));
    std::memcpy(p, md5.data(), 32);
    return body;
}

// first_value plays no part in the whole-file upload; request_upload hands it to its caller as
// out[0].
struct Grant {
    int32_t first_value = 0;
    int32_t upload_id = -1;
    int32_t block_size = 0;
};

// 0x20002 and its three numbers; nullopt-like false for anything else.
bool read_grant(const Answer& a, Grant& g) {
    // The code is checked first because the reader starts behind its four bytes.
    if (a.code() != code_granted) return false;
    wsclient::BodyReader in(a.body.data() + 4, a.body.size() - 4);
    g.first_value = in.int32();
    g.upload_id = in.int32();
    g.block_size = in.int32();
    return true;
}

// The bytes announced by this header follow it raw, with no header per block.
void data_header(int socket, int32_t upload_id, int32_t offset, int32_t length) {
    uint8_t h[16];
    wsclient::put_int32(h, code_data);
    wsclient::put_int32(h + 4, upload_id);
    wsclient::put_int32(h + 8, offset);
    wsclient::put_int32(h + 12, length);
    send_or_throw(socket, h, sizeof h);
}

void send_pair(int socket, int32_t code, int32_t value) {
    uint8_t b[8];
    wsclient::put_int32(b, code);
    wsclient::put_int32(b + 4, value);
    send_or_throw(socket, b, sizeof b);
}

// The file's name on the wire: its last component, in GBK.
std::string wire_name(const std::string& path) {
    return wire_name_or_throw(std::filesystem::path(path).filename().string(),
                              wsclient::err_open_file);
}

}  // namespace

int32_t upload_file_or_throw(wsclient::WorkConnection* given, const std::string& path,
                             Progress& progress) {
    ConnectionInUse use(given);
    // Held from the request to the last answer, because an answer is matched to its request only
    // by its place in the stream. Being declared after use, the lock is released before the
    // connection is.
    wsclient::RequestLock lock(use.get());
    progress.begin(102, platform::gbk("请求上传文件..."));

    FileHandle file = open_exclusive(path);
    const uint64_t size64 = file_size(file.get());
    // Sizes and offsets travel as 32-bit numbers.
    if (size64 > UINT32_MAX) throw QZException(wsclient::err_open_file, platform::gbk("文件太大"));
    const uint32_t size = static_cast<uint32_t>(size64);
    // The size, the MD5 and the bytes sent all come from this one open handle.
    const std::string md5 = md5_of(file.get(), size);
    const int socket = use.socket();

    std::vector<uint8_t> request = request_body(wire_name(path), size, md5);
    send_or_throw(socket, request.data(), request.size());
    Answer answer = receive_answer(socket, control_capacity);
    if (!answer.arrived) throw QZException(wsclient::err_connection_broken);
    Grant grant;
    if (!read_grant(answer, grant))
        throw QZException(wsclient::err_upload_refused, answer.reason());
    // The block size sizes the buffer below. Zero would also keep the send loop from ever
    // advancing.
    if (grant.block_size <= 0 || grant.block_size > max_block_size)
        throw QZException(wsclient::err_upload_refused, platform::gbk("服务器给出的块大小无效"));

    progress.advance(1, progress_text(texts::upload_verb(), 0, size));

    // One header covers the whole file from offset 0. The length goes out as the same 32 bits, so
    // a size of 3,000,000,000 is written as -1,294,967,296.
    data_header(socket, grant.upload_id, 0, static_cast<int32_t>(size));
    const uint32_t block = static_cast<uint32_t>(grant.block_size);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[block]);
    progress.last_percent = 1;
    uint64_t sent = 0;
    while (sent < size) {
        // With blocks of 65536 a file of 150000 bytes goes out as 65536, 65536 and 18928.
        const size_t want = std::min<uint64_t>(block, size - sent);
        size_t got = 0;
        while (got < want) {
            // pread may return less than asked, so the inner loop fills the block. Its explicit
            // offset makes the handle's own file position irrelevant.
            ssize_t n =
                ::pread(file.get(), buffer.get() + got, want - got, static_cast<off_t>(sent + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw QZException(wsclient::err_read_file, errno_text(errno));
            // The file ended before its measured size. The server was promised size bytes, so the
            // upload cannot go on.
            if (n == 0) throw QZException(wsclient::err_read_file);
            got += static_cast<size_t>(n);
        }
        send_or_throw(socket, buffer.get(), want);
        sent += want;
        progress.percent(sent, size, texts::upload_verb());
    }
    buffer.reset();
    // An empty file skips the loop, but its header is answered all the same.
    answer = receive_answer(socket, block);
    if (!answer.arrived) throw QZException(wsclient::err_connection_broken);
    if (answer.code() != code_received)
        throw QZException(wsclient::err_upload_data, answer.reason());

    progress.advance(1, platform::gbk("请求上传完成..."));
    send_pair(socket, code_finish, grant.upload_id);
    answer = receive_answer(socket, control_capacity);
    if (!answer.arrived) throw QZException(wsclient::err_connection_broken);
    // The file id sits behind the four-byte code, hence at least 8 bytes.
    if (answer.code() != code_stored || answer.body.size() < 8)
        throw QZException(wsclient::err_upload_finish, answer.reason());
    int32_t file_id;
    wsclient::get_int32(answer.body.data() + 4, file_id);

    // The file is stored: a stop asked for now would only hide that.
    progress.notify(1, 1, "");
    progress.end(nullptr);
    return file_id;
}

int32_t upload_file(wsclient::WorkConnection* connection, const std::string& path,
                    ProgressCallback callback, intptr_t user) {
    platform::BusyCursor busy;
    Progress progress(callback, user);
    try {
        return upload_file_or_throw(connection, path, progress);
    } catch (const QZException& e) {
        // Progress lives outside the try so that it can be ended here, before an error is shown.
        progress.end("");
        if (e.code != wsclient::err_cancelled) wsclient::show(e);
        return -1;
    }
}

// Returns 7 when the exchange broke off, 8 when the upload was not granted and 0 on success; out
// is written only then.
int32_t request_upload(wsclient::WorkConnection* connection, const UploadRecord* record,
                       int32_t out[3]) {
    if (!connection) throw QZException(wsclient::err_not_connected);
    const int socket = connection->socket_of();
    if (!record) throw QZException(wsclient::err_null_pointer);
    // strnlen bounds the copy, so a field without its terminating zero is not read past its end.
    std::string name(record->file_name, strnlen(record->file_name, sizeof record->file_name));
    std::string md5(record->md5, strnlen(record->md5, sizeof record->md5));
    // request_body throws unless the MD5 has 32 bytes: a shorter one is padded with zeros, a
    // longer one cut.
    md5.resize(32, '\0');
    std::vector<uint8_t> body = request_body(name, static_cast<uint32_t>(record->size), md5);
    if (!send_whole_frame(socket, body.data(), body.size())) return 7;
    Answer a = receive_answer(socket, control_capacity);
    if (!a.arrived) return 7;
    Grant g;
    try {
        if (!read_grant(a, g)) return 8;
    } catch (const QZException&) {
        // A grant whose numbers cannot be read counts as a refusal.
        return 8;
    }
    out[0] = g.first_value;
    out[1] = g.upload_id;
    out[2] = g.block_size;
    return 0;
}

// data points at the first byte of this piece, not of the file; offset is only reported to the
// server. Returns 7 for bad arguments or a broken exchange and 9 for an answer other than
// code_received.
int32_t send_upload_data(wsclient::WorkConnection* connection, int32_t upload_id,
                         int32_t block_size, int32_t offset, int32_t length, const void* data) {
    if (!connection) throw QZException(wsclient::err_not_connected);
    const int socket = connection->socket_of();
    // The block size is the server's, passed on by the module: the answer's buffer is made
    // of it.
    if (block_size <= 0 || block_size > max_block_size || length < 0 || (length > 0 && !data))
        return 7;
    uint8_t h[16];
    wsclient::put_int32(h, code_data);
    wsclient::put_int32(h + 4, upload_id);
    wsclient::put_int32(h + 8, offset);
    wsclient::put_int32(h + 12, length);
    if (!send_whole_frame(socket, h, sizeof h)) return 7;
    auto bytes = static_cast<const uint8_t*>(data);
    for (int64_t done = 0; done < length;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(block_size, length - done));
        if (!send_whole_frame(socket, bytes + done, n)) return 7;
        done += static_cast<int64_t>(n);
    }
    Answer a = receive_answer(socket, static_cast<uint32_t>(block_size));
    if (!a.arrived) return 7;
    return a.code() == code_received ? 0 : 9;
}

// Returns 10 when the answer is not code_stored or is too short to hold the id. out may be null if
// the id is not wanted.
int32_t finish_upload(wsclient::WorkConnection* connection, int32_t upload_id, int32_t* out) {
    if (!connection) throw QZException(wsclient::err_not_connected);
    const int socket = connection->socket_of();
    uint8_t b[8];
    wsclient::put_int32(b, code_finish);
    wsclient::put_int32(b + 4, upload_id);
    if (!send_whole_frame(socket, b, sizeof b)) return 7;
    Answer a = receive_answer(socket, control_capacity);
    if (!a.arrived) return 7;
    if (a.code() != code_stored || a.body.size() < 8) return 10;
    if (out) wsclient::get_int32(a.body.data() + 4, *out);
    return 0;
}

}  // namespace transfer
