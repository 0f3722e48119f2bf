// The group operations behind service slots 95 to 111. Each returns 0 or the server's
// "result"; -2 when the exchange timed out and -1 for every other failure. Nothing is shown.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "group/pool.h"
#include "group/records.h"

namespace group {

// The transfers' progress callback: kind 0 begin, 1 advance, 2 end; non-zero goes on.
using ProgressCallback = int32_t (*)(int32_t kind, int32_t amount, const char* text, intptr_t user);

int createGroup(const std::string& group_name, int* group_id, std::string* ctime);
int updateGroup(int group_id, const std::string& group_name, const std::string& group_bulletin);
int dissolveGroup(int group_id);
int addGroupUsers(int group_id, const std::vector<UserRecord>& members);
int removeGroupUsers(int group_id, const std::vector<UserRecord>& members);
int quitGroup(int group_id);
int sendGroupMsg(int group_id, const std::string& content);

// The loads put a new list (or record) in *out, filled only when they return 0; the caller
// owns it either way. Each frees what is already in *out first (a list; for
// loadGroupInfoById a record).
int loadGroupInfo(RecordList** out);
int loadGroupInfoById(int group_id, OwnedRecord** out);
int loadGroupUser(int group_id, RecordList** out);
int loadGroupMsgHis(int group_id, RecordList** out);
int loadGroupFile(int group_id, RecordList** out);

// What the file operations need of the work server. Every member returns the failure value
// of the service it stands for (-1, null, false) and shows its own failures.
struct FileServices {
    std::function<void*()> open_private;  // a new attached connection
    std::function<void(void*)> close;     // frees it
    std::function<int32_t(void*, const std::string&, ProgressCallback, intptr_t)> upload_file;
    std::function<int32_t(void*, const std::string&, ProgressCallback, intptr_t)> upload_folder;
    // filesize, filename, type, md5sum of SYS_UPFILE row file_id; false without a row.
    std::function<bool(void*, int32_t file_id, std::string out[4])> stored_file;
    // A connection to the server holding the file (own server attached, others by token).
    std::function<void*(int32_t file_sid, int32_t file_id, const std::string& md5)> open_for_file;
    std::function<int32_t(void*, int32_t file_id, const std::string& folder,
                          const std::string& path, ProgressCallback, intptr_t)>
        download_file;
    std::function<int32_t(void*, int32_t file_id, const std::string& folder,
                          const std::string& rest, ProgressCallback, intptr_t)>
        download_folder;
    // Deletes stored files of the connection's server; shows its failures.
    std::function<void(void*, const std::vector<int32_t>& file_ids, ProgressCallback, intptr_t)>
        delete_files;
};

// Installs the work-server side of file sharing; until it is installed every member reports
// application error 21 and fails.
void set_file_services(FileServices services);
const FileServices& file_services();

int shareGroupFile(int group_id, const std::string& local_path, ProgressCallback progress,
                   intptr_t user);
int downloadGroupFile(const GroupFile& file, const std::string& target_folder,
                      const std::string& target_path, ProgressCallback progress, intptr_t user);
int deleteGroupFiles(int group_id, const RecordList& files, ProgressCallback progress,
                     intptr_t user);

}  // namespace group
