// Stored files: single-file upload and download, folders as one stored item (in
// folder_exchange.cpp), and deletion.
//
// Files live in DIR/files/<id> (a folder as a directory tree there), described by their
// SYS_UPFILE row. What arrives is written to DIR/files/.incoming-* and hashed while it
// arrives; only a complete upload whose digest matches becomes a row and a file, so an
// interrupted one leaves neither (what a killed server left in .incoming is swept at start).
//
// The block size of the data frames is sys_config "transblock" (default_block_size).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/net/wire.h"
#include "server/store/database.h"
#include "server/work/sessions.h"

namespace qzserver {

// Chosen on loopback: larger blocks stop paying off here, smaller ones cost system calls.
constexpr int32_t default_block_size = 256 * 1024;
// Upload grants a session holds open at once (each has a temporary file). A new one drops
// the oldest grant of its connection that no data has arrived for; with none, it is refused.
constexpr size_t max_upload_grants = 16;

// Who asks: a user of a session or attached connection (admin for administrators), or a
// foreign access to one stored file.
struct FileCaller {
    std::optional<UserKey> user;
    bool admin = false;
    std::optional<int32_t> only_file;
};

// The transfers of one connection in progress; dropped with the connection.
struct FileSession {
    struct Upload;
    struct Download {
        std::filesystem::path path;
        uint32_t size = 0;
    };
    std::map<int32_t, std::shared_ptr<Upload>> uploads;
    std::map<int32_t, Download> downloads;
    int32_t next_id = 1;
    // The grants open on all connections of this one's session; none: this connection's.
    std::atomic<size_t>* session_grants = nullptr;
    FileSession();
    ~FileSession();
};

class FileStore {
  public:
    FileStore(Database& db, const std::filesystem::path& data);

    static bool handles(int32_t code);
    // Serves code, whose first frame in has begun; whether the connection stays open.
    bool serve(int32_t code, const FileCaller& caller, FileSession& session, int socket,
               FrameReader& in);

  private:
    int32_t block_size();
    bool request_upload(const FileCaller& caller, FileSession& s, int socket, FrameReader& in);
    bool upload_data(FileSession& s, int socket, FrameReader& in);
    bool finish_upload(const FileCaller& caller, FileSession& s, int socket, FrameReader& in);
    bool request_download(const FileCaller& caller, FileSession& s, int socket, FrameReader& in);
    bool download_data(FileSession& s, int socket, FrameReader& in);
    bool finish_download(FileSession& s, int socket, FrameReader& in);
    bool delete_one(const FileCaller& caller, int socket, FrameReader& in);
    bool delete_many(const FileCaller& caller, int socket, FrameReader& in);
    bool folder_upload(const FileCaller& caller, int socket);
    bool folder_download(const FileCaller& caller, int socket, FrameReader& in);
    // Makes temp, a received file (type 0) or folder tree (type 1), the stored item of a new
    // row of owner's, in one transaction; temp is cleared once moved. Throws DbError.
    int64_t add_stored(const std::string& name, int64_t size, int type, const std::string& md5,
                       const UserKey& owner, std::string& temp);
    // Refusal text when caller may not delete file_id; nothing when it may.
    std::optional<std::string> may_delete(const FileCaller& caller, int32_t file_id);
    void remove_stored(int32_t file_id);

    Database& db_;
    std::filesystem::path files_;
};

}  // namespace qzserver
