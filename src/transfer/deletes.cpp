/*
 * Deletes one or several stored files on the server, over the caller's connection or one made for
 * the call. The throwing functions do the exchange: a fixed 8-byte body for one file, a stream of
 * values for several. The other two wrap them in run_delete, which reports progress and shows a
 * QZException instead of passing it on.
 */
#include "transfer/deletes.h"

#include "platform/text.h"
#include "transfer/exchange.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"

namespace transfer {

using wsclient::FrameStream;
using wsclient::QZException;

namespace {

constexpr int32_t code_delete = 0x22001, code_deleted = 0x22002, code_delete_many = 0x22003;

}  // namespace

void delete_file_or_throw(wsclient::WorkConnection* given, int32_t file_id) {
    ConnectionInUse use(given);
    const int socket = use.socket();
    uint8_t b[8];
    wsclient::put_int32(b, code_delete);
    wsclient::put_int32(b + 4, file_id);
    send_or_throw(socket, b, sizeof b);
    Answer a = receive_answer(socket, 1024);
    if (!a.arrived) throw QZException(wsclient::err_connection_broken);
    if (a.code() != code_deleted) throw QZException(wsclient::err_delete_file, a.reason());
}

void delete_files_or_throw(wsclient::WorkConnection* given, const int32_t* ids, int32_t count) {
    // Null ids are accepted only with a count of 0, which still sends a request.
    if (count < 0 || (count > 0 && !ids)) throw QZException(wsclient::err_null_pointer);
    ConnectionInUse use(given);
    wsclient::abort_as_broken([&] {
        FrameStream s(use.socket(), 4096);
        s.write_int32(code_delete_many);
        // The code is flushed by itself. For three files the stream carries the code, a flush,
        // then 3 and the three ids, and a second flush.
        s.flush();
        s.write_int32(count);
        for (int32_t i = 0; i < count; ++i) s.write_int32(ids[i]);
        s.flush();
        s.next_frame();
        if (s.read_int32() != code_deleted) {
            std::string reason;
            // The reason is optional: failing to read it must not replace the refusal, which is
            // then thrown with an empty text.
            try {
                reason = s.read_string();
            } catch (const QZException&) {
            }
            throw QZException(wsclient::err_delete_file, reason);
        }
    });
}

namespace {

template <class Job>
void run_delete(ProgressCallback callback, intptr_t user, Job&& job) {
    Progress progress(callback, user);
    try {
        progress.notify(0, 1, platform::gbk("正在删除文件...").c_str());
        job();
        progress.notify(1, 1, "");
        progress.notify(2, 0, "");
    } catch (const QZException& e) {
        // The closing notification is sent on failure too, before the error is shown.
        progress.notify(2, 0, "");
        wsclient::show(e);
    }
}

}  // namespace

void delete_file(wsclient::WorkConnection* connection, int32_t file_id, ProgressCallback callback,
                 intptr_t user) {
    run_delete(callback, user, [&] { delete_file_or_throw(connection, file_id); });
}

void delete_files(wsclient::WorkConnection* connection, const int32_t* ids, int32_t count,
                  ProgressCallback callback, intptr_t user) {
    run_delete(callback, user, [&] { delete_files_or_throw(connection, ids, count); });
}

}  // namespace transfer
