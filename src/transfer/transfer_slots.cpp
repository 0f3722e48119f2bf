/*
 * Exposes uploads, downloads, deletions, file hashing and progress reports to modules as C
 * functions in the service table. Whole-file and folder slots hand a path or id and the module's
 * progress callback to one library call, with or without a connection from the module. The single
 * protocol steps, slots 55 to 60, run inside step(), which turns exceptions into a shown error and
 * a result code. Records cross the border by casts, which the assertions at the end protect.
 */
#include "transfer/transfer_slots.h"

#include <string>

#include "sdk/qzmodule.h"
#include "transfer/deletes.h"
#include "transfer/download.h"
#include "transfer/folders.h"
#include "transfer/local_files.h"
#include "transfer/progress.h"
#include "transfer/upload.h"
#include "wsclient/errors.h"
#include "wsclient/services.h"

namespace transfer {
namespace {

using wsclient::connection_of;
using wsclient::QZException;

// Null becomes an empty path, since constructing a std::string from a null pointer is undefined.
std::string path_of(const char* p) {
    return p ? std::string(p) : std::string();
}

// Nothing is thrown into a module: the C interface has no exceptions. A step on a closed
// connection shows its error and counts as a step without answer.
template <class F>
int32_t step(F&& f) {
    // The callable's own result is returned as it is. The second handler also catches exceptions
    // of other types, such as a failed allocation, and shows them as the unknown error.
    try {
        return f();
    } catch (const QZException& e) {
        wsclient::show(e);
    } catch (...) {
        wsclient::show(QZException(wsclient::err_unknown));
    }
    // Reached only after an exception, once the error has been shown.
    return 7;
}

// Slots 4 and 72 make their temporary file in the folder: without one there is nowhere.
bool has_folder(const char* folder) {
    // A null pointer and an empty string both count as no folder; the calling slot then returns -1
    // before any download starts.
    if (folder && *folder) return true;
    wsclient::show(QZException(wsclient::err_null_pointer));
    return false;
}

int32_t slot_3(const char* path, qz_progress_fn cb, intptr_t user) {
    // Slots 3, 4 and 5 pass no connection; slots 71, 72 and 80 are the same operations on the
    // connection the module gives.
    return upload_file(nullptr, path_of(path), cb, user);
}
int32_t slot_4(int32_t file_id, const char* folder, const char* target, qz_progress_fn cb,
               intptr_t user) {
    if (!has_folder(folder)) return -1;
    std::string t = path_of(target);
    // A null target stays distinct from an empty one: null is passed on as null, while "" arrives
    // as a pointer to an empty string. The local t lives until the download returns.
    return download_file(nullptr, file_id, path_of(folder), target ? &t : nullptr, cb, user);
}
void slot_5(int32_t file_id, qz_progress_fn cb, intptr_t user) {
    delete_file(nullptr, file_id, cb, user);
}
int32_t slot_26(const qz_progress_record* r) {
    // Null is passed on so that progress() gives its own answer for a missing record, 0.
    if (!r) return progress(nullptr);
    // The fields are copied by name, so this slot does not depend on the two record types sharing
    // a layout. The text pointer is still the module's and is used only during the call.
    ProgressRecord mine{r->kind, r->amount, r->text};
    return progress(&mine);
}
int32_t slot_55(qz_connection* c, const qz_upload_request* record, int32_t out[3]) {
    return step([&] {
        // The module's record is read in place as an UploadRecord, which holds only while the
        // layouts agree; see the assertions below.
        return request_upload(connection_of(c), reinterpret_cast<const UploadRecord*>(record), out);
    });
}
int32_t slot_56(qz_connection* c, int32_t upload_id, int32_t block_size, uint32_t offset,
                uint32_t length, const void* data) {
    return step([&] {
        return send_upload_data(connection_of(c), upload_id, block_size,
                                static_cast<int32_t>(offset), static_cast<int32_t>(length), data);
    });
}
int32_t slot_57(qz_connection* c, int32_t upload_id, int32_t* out) {
    return step([&] { return finish_upload(connection_of(c), upload_id, out); });
}
int32_t slot_58(qz_connection* c, const qz_download_request* in, qz_download_info* out) {
    return step([&] {
        // Only the output record needs a cast; the request is passed on in the module's own type.
        return request_download(connection_of(c), in, reinterpret_cast<DownloadRecord*>(out));
    });
}
int32_t slot_59(qz_connection* c, int32_t download_id, int32_t block_size, uint32_t offset,
                uint32_t length, void* buffer) {
    return step([&] {
        return receive_download_data(connection_of(c), download_id, block_size,
                                     static_cast<int32_t>(offset), static_cast<int32_t>(length),
                                     buffer);
    });
}
int32_t slot_60(qz_connection* c, int32_t download_id) {
    return step([&] { return finish_download(connection_of(c), download_id); });
}
void slot_61(const char* path, char out[32]) {
    try {
        // Thrown to the handler just below, so a null argument is shown like any other failure.
        // The slot returns nothing, so the module gets no result code to tell it of a failure.
        if (!path || !out) throw QZException(wsclient::err_null_pointer);
        file_md5(path, out);
    } catch (const QZException& e) {
        wsclient::show(e);
    } catch (...) {
        wsclient::show(QZException(wsclient::err_unknown));
    }
}
int32_t slot_71(qz_connection* c, const char* path, qz_progress_fn cb, intptr_t user) {
    return upload_file(connection_of(c), path_of(path), cb, user);
}
int32_t slot_72(qz_connection* c, int32_t file_id, const char* folder, const char* target,
                qz_progress_fn cb, intptr_t user) {
    if (!has_folder(folder)) return -1;
    std::string t = path_of(target);
    return download_file(connection_of(c), file_id, path_of(folder), target ? &t : nullptr, cb,
                         user);
}
void slot_80(qz_connection* c, int32_t file_id, qz_progress_fn cb, intptr_t user) {
    delete_file(connection_of(c), file_id, cb, user);
}
int32_t slot_81(qz_connection* c, const char* path, qz_progress_fn cb, intptr_t user) {
    return upload_folder(connection_of(c), path_of(path), cb, user);
}
int32_t slot_82(qz_connection* c, int32_t folder_id, const char* destination,
                const char* folder_name, qz_progress_fn cb, intptr_t user) {
    return download_folder(connection_of(c), folder_id, path_of(destination), path_of(folder_name),
                           cb, user);
}
void slot_93(qz_connection* c, const int32_t* ids, int32_t count, qz_progress_fn cb,
             intptr_t user) {
    delete_files(connection_of(c), ids, count, cb, user);
}

// The module's request may be longer than UploadRecord but not shorter, or reading through the
// cast would run past its end. The offset of md5 is compared to catch a shift in the fields before
// it.
static_assert(sizeof(qz_upload_request) >= sizeof(UploadRecord) &&
              offsetof(qz_upload_request, md5) == offsetof(UploadRecord, md5));
// Here the sizes must be equal, because this record is the output and is accessed through the
// cast. A change to either structure has to be matched in the other, or the build stops here.
static_assert(sizeof(qz_download_info) == sizeof(DownloadRecord) &&
              offsetof(qz_download_info, block_size) == offsetof(DownloadRecord, block_size));

}  // namespace

using wsclient::install_service;

// Slots of this group only; install_services() calls this first and then adds the remaining ones.
void install_transfer_slots() {
    install_service<QZ_SLOT_UPLOAD_FILE>(slot_3);
    install_service<QZ_SLOT_DOWNLOAD_FILE>(slot_4);
    install_service<QZ_SLOT_DELETE_FILE>(slot_5);
    install_service<QZ_SLOT_PROGRESS>(slot_26);
    install_service<QZ_SLOT_REQUEST_UPLOAD>(slot_55);
    install_service<QZ_SLOT_SEND_UPLOAD_DATA>(slot_56);
    install_service<QZ_SLOT_FINISH_UPLOAD>(slot_57);
    install_service<QZ_SLOT_REQUEST_DOWNLOAD>(slot_58);
    install_service<QZ_SLOT_RECEIVE_DOWNLOAD_DATA>(slot_59);
    install_service<QZ_SLOT_FINISH_DOWNLOAD>(slot_60);
    install_service<QZ_SLOT_FILE_MD5>(slot_61);
    install_service<QZ_SLOT_UPLOAD_FILE_ON>(slot_71);
    install_service<QZ_SLOT_DOWNLOAD_FILE_ON>(slot_72);
    install_service<QZ_SLOT_DELETE_FILE_ON>(slot_80);
    install_service<QZ_SLOT_UPLOAD_FOLDER>(slot_81);
    install_service<QZ_SLOT_DOWNLOAD_FOLDER>(slot_82);
    install_service<QZ_SLOT_DELETE_FILES>(slot_93);
}

}  // namespace transfer
