/*
 * Fills the table through which the group operations reach the work server, turning its members
 * into calls of the transfer library and the session code. Connections cross that boundary as
 * void*, made by open_private or open_for_file, and are cast back here before use. The stored-file
 * lookup runs its own query, and the folder download turns an exception into a return value.
 */
#include "group/file_services.h"

#include "transfer/deletes.h"
#include "transfer/download.h"
#include "transfer/folders.h"
#include "transfer/upload.h"
#include "wsclient/errors.h"
#include "wsclient/query.h"
#include "wsclient/session.h"

namespace group {

namespace {

using wsclient::QZException;
using wsclient::WorkConnection;

// The cast checks nothing at run time, so c must be a pointer that started as a WorkConnection*.
WorkConnection* conn(void* c) {
    return static_cast<WorkConnection*>(c);
}

// A missing row gives false with nothing shown, while a QZException is shown first; out is written
// only once a row with four columns is there.
bool stored_file(void* c, int32_t file_id, std::string out[4]) {
    try {
        int32_t st = wsclient::prepare(
            wsclient::join_scope("000", "0000"), "",
            "select t.filesize, t.filename, t.type, t.md5sum from SYS_UPFILE t where t.id = :1");
        wsclient::bind(st, 0, wsclient::BindValue::of_int(file_id));
        auto result = wsclient::query_tables().results.take(wsclient::execute_query(st, conn(c)));
        if (!result || result->rows < 1 || result->columns < 4) return false;
        for (int i = 0; i < 4; ++i) out[i] = result->cell(0, i);
        return true;
    } catch (const QZException& e) {
        wsclient::show(e);
        return false;
    }
}

int32_t download_file(void* c, int32_t file_id, const std::string& folder, const std::string& path,
                      ProgressCallback cb, intptr_t user) {
    // An empty path is passed on as a null pointer, otherwise as a pointer to the caller's own
    // string.
    return transfer::download_file(conn(c), file_id, folder, path.empty() ? nullptr : &path, cb,
                                   user);
}

// The folder service reports its failures only to the callback and returns 0 either way;
// here the failure must be known, so the job runs in its throwing form. It runs on the
// page's transfer thread: no busy cursor, the rest of the client stays usable.
int32_t download_folder(void* c, int32_t folder_id, const std::string& destination,
                        const std::string& name, ProgressCallback cb, intptr_t user) {
    // Declared outside the try so that the handler can still report the end through it.
    transfer::Progress progress(cb, user);
    try {
        transfer::download_folder_or_throw(conn(c), folder_id, destination, name, progress);
        return 0;
    } catch (const QZException&) {
        progress.end("");
        return -1;
    }
}

}  // namespace

FileServices work_server_file_services() {
    FileServices s;
    s.open_private = [] { return static_cast<void*>(wsclient::new_attached_connection()); };
    s.close = [](void* c) { wsclient::free_connection(conn(c)); };
    s.upload_file = [](void* c, const std::string& path, ProgressCallback cb, intptr_t user) {
        return transfer::upload_file(conn(c), path, cb, user);
    };
    s.upload_folder = [](void* c, const std::string& path, ProgressCallback cb, intptr_t user) {
        return transfer::upload_folder(conn(c), path, cb, user);
    };
    s.stored_file = stored_file;
    s.open_for_file = [](int32_t file_sid, int32_t file_id, const std::string& md5) {
        return static_cast<void*>(wsclient::open_server_for_file(file_sid, file_id, md5));
    };
    s.download_file = download_file;
    s.download_folder = download_folder;
    // An empty list arrives as a count of 0, with a pointer that may be null.
    s.delete_files = [](void* c, const std::vector<int32_t>& ids, ProgressCallback cb,
                        intptr_t user) {
        transfer::delete_files(conn(c), ids.data(), static_cast<int32_t>(ids.size()), cb, user);
    };
    return s;
}

}  // namespace group
