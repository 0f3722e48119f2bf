// The rules of the file manager: the user's received and sent files as the own server lists
// them, how they read, and fetching one into a folder without replacing anything.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace filemanager {

// Someone a sent file was offered to, as the own server reads it back.
struct Recipient {
    int32_t server_id = 0;
    std::string division;  // GBK
    int32_t user_id = 0;
    std::string name;   // GBK
    int32_t state = 0;  // 0 sent, 1 notified, 2 downloaded
    bool operator==(const Recipient&) const = default;
};

struct FileRow {
    bool received = false;
    int32_t record_id = 0;  // t_recv_files id (received) or the stored file id (sent)
    int32_t file_id = 0;
    int32_t server_id = 0;         // where the file is stored
    int32_t type = 0;              // 0 file, 1 folder
    std::string name, md5, party;  // GBK; party: who sent it (received)
    int64_t size = 0;
    int64_t created = 0;                // seconds since 1970
    int32_t state = 0;                  // received: 0 new, 1 notified, 2 downloaded
    std::vector<Recipient> recipients;  // sent: whom it was offered to, newest first
};

// The session user's received offers that are not deleted, newest first.
std::vector<FileRow> received_files();
// The files the session user stored on the own server, newest first, with their recipients.
std::vector<FileRow> sent_files();
// One text of the own server's answer about the session user's offers: the stored file's id
// and the recipient; nothing for a text that does not read.
std::optional<std::pair<int32_t, Recipient>> read_recipient(const std::string& text);
// Who a row went to (sent rows; received rows name their sender).
QString party_text(const FileRow& row);

QString size_text(int64_t bytes);
QString time_text(int64_t seconds);
QString state_text(const FileRow& row);

// Whether a name from a server can be a file name here: one non-empty component.
bool safe_name(const QString& name);
// name in folder, or the first free "base(n)ext" beside it (split at the last "." unless
// it is the first character; folders have no extension).
QString free_name(const QString& folder, const QString& name, bool is_folder);

// Fetches row into folder under a free name: the bytes must have the offer's digest (a file
// that does not is removed). Received files are then marked downloaded. The path fetched,
// or empty after telling why in *why.
QString fetch(const FileRow& row, const QString& folder, QString* why);
// Deletes a sent file from the own server.
void delete_sent(const FileRow& row);

}  // namespace filemanager
