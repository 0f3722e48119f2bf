// Group file sharing: the work-server seam, where a shared file may land, and which stored
// files go with a deleted share.
#include <filesystem>
#include <stdexcept>

#include "group/operation_result.h"
#include "group/operations.h"
#include "group/requests.h"
#include "platform/text.h"
#include "qzrt/errors.h"
#include "wsclient/config_store.h"
#include "wsclient/errors.h"

namespace group {

namespace {

void seam() {
    wsclient::show(wsclient::QZException(wsclient::err_unsupported));
}

FileServices unavailable_services() {
    FileServices s;
    s.open_private = [] { return seam(), static_cast<void*>(nullptr); };
    s.close = [](void*) {};
    s.upload_file = [](void*, const std::string&, ProgressCallback, intptr_t) {
        return seam(), -1;
    };
    s.upload_folder = s.upload_file;
    s.stored_file = [](void*, int32_t, std::string*) { return seam(), false; };
    s.open_for_file = [](int32_t, int32_t, const std::string&) {
        return seam(), static_cast<void*>(nullptr);
    };
    s.download_file = [](void*, int32_t, const std::string&, const std::string&, ProgressCallback,
                         intptr_t) { return seam(), -1; };
    s.download_folder = s.download_file;
    s.delete_files = [](void*, const std::vector<int32_t>&, ProgressCallback, intptr_t) { seam(); };
    return s;
}

FileServices& services_slot() {
    static FileServices s = unavailable_services();
    return s;
}

// Closes the work-server connection on every path.
struct ConnectionGuard {
    void* c;
    ~ConnectionGuard() {
        if (c) file_services().close(c);
    }
};

// A session value as a number, -1 when the session has none.
int session_number(const char* key) {
    auto* config = wsclient::current_config();
    if (!config) return -1;
    try {
        return qzrt::convert<int>(config->get(key, ""));
    } catch (const std::exception&) {
        return -1;
    }
}

std::filesystem::path clean_path(const std::string& text) {
    std::filesystem::path p = std::filesystem::path(text).lexically_normal();
    if (!p.has_filename() && p != p.root_path()) p = p.parent_path();  // a trailing slash
    return p;
}

// Callers build the target path from the group's name for the file, which its sharer chose:
// a path that leaves the target folder is refused.
bool inside(const std::string& folder, const std::string& path) {
    std::filesystem::path r = clean_path(path).lexically_relative(clean_path(folder));
    return !r.empty() && *r.begin() != ".." && r != ".";
}

// Where a shared folder is recreated: the folder service wants a destination and one name
// below it in the stored (GBK) form, which it checks itself. The target path names the
// folder to make; without one the group's name for it is used inside the target folder.
bool folder_target(const GroupFile& file, const std::string& folder, const std::string& path,
                   std::string& destination, std::string& name) {
    if (path.empty()) {
        destination = folder;
        name = file.file_name;
        return true;
    }
    std::filesystem::path p = clean_path(path);
    destination = p.parent_path().string();
    try {
        name = platform::gbk(p.filename().string());
    } catch (const platform::TextError&) {
        return false;
    }
    return !name.empty();
}

}  // namespace

void set_file_services(FileServices services) {
    services_slot() = std::move(services);
}

const FileServices& file_services() {
    return services_slot();
}

int shareGroupFile(int group_id, const std::string& local_path, ProgressCallback progress,
                   intptr_t user) {
    const FileServices& s = file_services();
    ConnectionGuard c{s.open_private()};
    if (!c.c) return -1;
    std::error_code ec;
    bool is_file = std::filesystem::is_regular_file(local_path, ec);
    int32_t file_id = is_file ? s.upload_file(c.c, local_path, progress, user)
                              : s.upload_folder(c.c, local_path, progress, user);
    if (file_id == -1) return -1;
    std::string row[4];  // filesize, filename, type, md5sum
    if (!s.stored_file(c.c, file_id, row)) return -1;
    auto* config = wsclient::current_config();
    std::string own_server = config ? config->get("workserver_id", "") : std::string();
    return change(code::share_file, {{"group_id", dec(group_id)},
                                     {"file_sid", own_server},
                                     {"file_id", dec(file_id)},
                                     {"file_name", row[1]},
                                     {"file_size", row[0]},
                                     {"file_type", row[2]},
                                     {"file_md5", row[3]}});
}

int downloadGroupFile(const GroupFile& file, const std::string& target_folder,
                      const std::string& target_path, ProgressCallback progress, intptr_t user) {
    const FileServices& s = file_services();
    if (!target_path.empty() && !inside(target_folder, target_path)) return -1;
    std::string destination, name;
    if (file.file_type != 0 && !folder_target(file, target_folder, target_path, destination, name))
        return -1;
    ConnectionGuard c{s.open_for_file(file.file_sid, file.file_id, file.file_md5)};
    if (!c.c) return -1;
    int32_t done;
    if (file.file_type != 0) {
        done = s.download_folder(c.c, file.file_id, destination, name, progress, user);
    } else {
        done = s.download_file(c.c, file.file_id, target_folder, target_path, progress, user);
    }
    if (done == -1) return -1;
    return change(code::downloaded_file, {{"groupfile_id", dec(file.groupfile_id)}});
}

int deleteGroupFiles(int group_id, const RecordList& files, ProgressCallback progress,
                     intptr_t user) {
    if (files.empty()) return -1;
    const int own_server = session_number("workserver_id");
    const int own_user = session_number("user_id");
    // Only the stored files this user uploaded to the own server go with the shares: the id of
    // another server's file names an unrelated file here, and the server refuses a whole
    // deletion when one of its files belongs to someone else.
    std::vector<int32_t> own_ids;
    qzrt::CVectorData list{dec(group_id)};
    for (OwnedRecord* r : files) {
        auto* f = dynamic_cast<GroupFile*>(r);
        if (!f) return -1;
        if (f->file_sid == own_server && f->user.user_sid == own_server &&
            f->user.user_id == own_user)
            own_ids.push_back(f->file_id);
        list.push_back(dec(f->groupfile_id));
        list.push_back(f->file_name);
    }
    const FileServices& s = file_services();
    ConnectionGuard c{s.open_private()};
    if (!c.c) return -1;
    // The group server decides who may take a share away; the stored files go only after it
    // has, so a refused deletion never leaves the group pointing at a deleted file.
    int result = guarded([&] { return result_of(*list_request(code::delete_files, list)); });
    if (result == 0 && !own_ids.empty()) s.delete_files(c.c, own_ids, progress, user);
    return result;
}

}  // namespace group
