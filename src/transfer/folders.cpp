#include "transfer/folders.h"

#include <memory>

#include "platform/prompts.h"
#include "transfer/exchange.h"
#include "wsclient/errors.h"

namespace transfer {

using wsclient::QZException;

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
