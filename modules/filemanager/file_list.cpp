/*
 * Lists the session user's received and sent files, words their fields for display, and downloads
 * or deletes a file. Both lists come from SQL rows of text cells; sent rows are joined by file id
 * with recipients from a separate list request. fetch takes a row of either list, picks a free
 * name, connects according to the row's server, downloads according to its type, and then marks a
 * received record as fetched. The host's functions are looked up by slot at the time of use.
 */
#include "file_list.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <map>

#include "kit.h"
#include "statement.h"

namespace filemanager {

namespace {

// Reads leading digits and gives 0 when there are none, so a bad cell becomes 0 and not an error.
int64_t number(const std::string& s) {
    return std::strtoll(s.c_str(), nullptr, 10);
}

// An offer's size travels in 32 bits and the recipient's store keeps it as it came: sizes of
// 2 to 4 GiB read negative.
int64_t offered_size(const std::string& s) {
    // 3 GiB arrives as -1073741824; adding 4294967296 gives 3221225472 again. Numbers below the
    // 32-bit range are left as they are.
    const int64_t n = number(s);
    return n < 0 && n >= INT32_MIN ? n + (int64_t{1} << 32) : n;
}

std::string own_division() {
    return qzkit::config("division");
}

int32_t own_user() {
    return static_cast<int32_t>(number(qzkit::config("user_id", "0")));
}

// Gives the connection back when the scope ends, early returns included. It must not be copied, or
// the same connection would be freed twice.
struct Held {
    qz_connection* c;
    ~Held() {
        if (auto free = qzkit::slot<qz_free_connection_fn>(QZ_SLOT_FREE_CONNECTION)) free(c);
    }
};

// The recipients of the session user's offers by stored file, as the own server answers.
std::map<int32_t, std::vector<Recipient>> sent_recipients() {
    std::map<int32_t, std::vector<Recipient>> out;
    auto list = qzkit::slot<qz_string_list_fn>(QZ_SLOT_STRING_LIST);
    auto release = qzkit::slot<qz_release_string_list_fn>(QZ_SLOT_RELEASE_STRING_LIST);
    // Nothing is requested unless the answer can also be released. An empty map only means that no
    // recipients are known.
    if (!list || !release) return out;
    char** texts = nullptr;
    int32_t count = 0;
    if (!list(nullptr, "qz.sent", "", nullptr, 0, &texts, &count)) return out;
    // Stops at the count or at a null entry, whichever comes first; lines that do not parse are
    // skipped.
    for (int32_t i = 0; texts && i < count && texts[i]; ++i)
        if (auto r = read_recipient(texts[i])) out[r->first].push_back(std::move(r->second));
    // Released only now: read_recipient worked on string copies, so nothing in the map points into
    // these texts.
    release(texts);
    return out;
}

}  // namespace

std::vector<FileRow> received_files() {
    std::vector<FileRow> out;
    // The cells below are read by position, so the order of the selected columns and the indexes
    // must change together.
    auto rows = qzkit::Query("000", "0000", nullptr,
                             "select id, from_server_id, from_user_name, file_id, file_md5, "
                             "file_name, file_size, created, state, type from t_recv_files "
                             "where to_div = :1 and to_user_id = :2 and del_flag = 0 "
                             "order by id desc")
                    .text(0, own_division())
                    .number(1, own_user())
                    .rows();
    for (const auto& r : rows) {
        // Guards the reads up to r[9].
        if (r.size() < 10) continue;
        FileRow f;
        f.received = true;
        f.record_id = static_cast<int32_t>(number(r[0]));
        f.server_id = static_cast<int32_t>(number(r[1]));
        f.party = r[2];
        f.file_id = static_cast<int32_t>(number(r[3]));
        f.md5 = r[4];
        f.name = r[5];
        f.size = offered_size(r[6]);
        f.created = number(r[7]);
        f.state = static_cast<int32_t>(number(r[8]));
        f.type = static_cast<int32_t>(number(r[9]));
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<FileRow> sent_files() {
    std::vector<FileRow> out;
    auto rows = qzkit::Query("000", "0000", nullptr,
                             "select id, filename, filesize, created, md5sum, type from SYS_UPFILE "
                             "where owner_div = :1 and owner_user_id = :2 order by id desc")
                    .text(0, own_division())
                    .number(1, own_user())
                    .rows();
    const int32_t own_server = static_cast<int32_t>(number(qzkit::config("workserver_id", "0")));
    // Asked once for all rows. A file without an entry keeps an empty recipient list, which
    // state_text shows as merely uploaded.
    const auto recipients = sent_recipients();
    for (const auto& r : rows) {
        if (r.size() < 6) continue;
        FileRow f;
        // For a sent file the upload's id serves as both record id and file id.
        f.record_id = f.file_id = static_cast<int32_t>(number(r[0]));
        f.server_id = own_server;
        f.name = r[1];
        f.size = number(r[2]);
        f.created = number(r[3]);
        f.md5 = r[4];
        f.type = static_cast<int32_t>(number(r[5]));
        if (auto it = recipients.find(f.file_id); it != recipients.end()) f.recipients = it->second;
        out.push_back(std::move(f));
    }
    return out;
}

std::optional<std::pair<int32_t, Recipient>> read_recipient(const std::string& text) {
    // file id, server, division, user id, state, time, then the name (the rest).
    std::vector<std::string> cells;
    size_t from = 0;
    // Each of the six cells must end in a tab, so a line with fewer than six tabs is refused. What
    // follows the sixth is the name, which may be empty or hold tabs itself.
    while (cells.size() < 6) {
        size_t tab = text.find('\t', from);
        if (tab == std::string::npos) return std::nullopt;
        cells.push_back(text.substr(from, tab - from));
        from = tab + 1;
    }
    // Accepts a cell only if it is a number to its end: "12x" stops at the x and fails. The empty
    // cell needs its own test, since there the end is reached without a digit.
    auto whole = [](const std::string& s, int64_t& v) {
        char* end = nullptr;
        v = std::strtoll(s.c_str(), &end, 10);
        return !s.empty() && *end == '\0';
    };
    int64_t file_id = 0, server = 0, user = 0, state = 0, time = 0;
    if (!whole(cells[0], file_id) || !whole(cells[1], server) || !whole(cells[3], user) ||
        !whole(cells[4], state) || !whole(cells[5], time) || state < 0 || state > 2)
        return std::nullopt;
    Recipient r;
    r.server_id = static_cast<int32_t>(server);
    r.division = cells[2];
    r.user_id = static_cast<int32_t>(user);
    r.state = static_cast<int32_t>(state);
    r.name = text.substr(from);
    return std::make_pair(static_cast<int32_t>(file_id), std::move(r));
}

QString party_text(const FileRow& row) {
    if (row.received) return qzkit::from_gbk(row.party);
    if (row.recipients.empty()) return QString::fromUtf8("—");
    QStringList names;
    for (const auto& r : row.recipients) {
        QString name = qzkit::from_gbk(r.name);
        // A recipient without a name is shown by server and user id, as 3:17. Equal names are
        // listed once.
        if (name.isEmpty()) name = QStringLiteral("%1:%2").arg(r.server_id).arg(r.user_id);
        if (!names.contains(name)) names << name;
    }
    return names.join(QString::fromUtf8("、"));
}

QString size_text(int64_t bytes) {
    const double b = static_cast<double>(bytes);
    const double gb = 1024.0 * 1024 * 1024, mb = 1024.0 * 1024;
    if (b / gb >= 1) return QString::asprintf("%0.02f GB", b / gb);
    if (b / mb >= 1) return QString::asprintf("%0.02f MB", b / mb);
    return QString::asprintf("%0.02f KB", b / 1024);
}

QString time_text(int64_t seconds) {
    // A time of zero or less counts as unknown and stays blank; others are shown in local time.
    if (seconds <= 0) return {};
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString state_text(const FileRow& row) {
    if (!row.received) {
        if (row.recipients.empty()) return QString::fromUtf8("已上传");
        // State 2 counts as both fetched and notified. States 2, 1, 0 give 1/3 downloaded; 1, 1
        // reads as not downloaded, and 1, 0 as sent, because one recipient has not been notified
        // yet.
        size_t fetched = 0, notified = 0;
        for (const auto& r : row.recipients) {
            fetched += r.state == 2;
            notified += r.state >= 1;
        }
        const size_t n = row.recipients.size();
        if (fetched == n) return QString::fromUtf8("已下载");
        if (fetched > 0) return QString::fromUtf8("已下载 %1/%2").arg(fetched).arg(n);
        return QString::fromUtf8(notified == n ? "未下载" : "已发送");
    }
    switch (row.state) {
        case 2:
            return QString::fromUtf8("已下载");
        case 1:
            return QString::fromUtf8("未下载");
        default:
            return QString::fromUtf8("新文件");
    }
}

// The name comes with the file record and is joined to a local folder, so separators and dot
// names, which could lead out of that folder, are refused along with control characters.
bool safe_name(const QString& name) {
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..")) return false;
    for (QChar c : name)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 ||
            c.unicode() == 0x7f)
            return false;
    return true;
}

QString free_name(const QString& folder, const QString& name, bool is_folder) {
    QDir dir(folder);
    if (!QFileInfo::exists(dir.filePath(name))) return dir.filePath(name);
    // The number goes before the last extension: a.tar.gz becomes a.tar(1).gz. A folder, or a name
    // whose only dot comes first, is kept whole: v1.2 becomes v1.2(1) as a folder.
    const qsizetype dot = is_folder ? -1 : name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    for (int n = 1;; ++n) {
        QString candidate = dir.filePath(QStringLiteral("%1(%2)%3").arg(base).arg(n).arg(ext));
        if (!QFileInfo::exists(candidate)) return candidate;
    }
}

namespace {

// How a folder download ended: slot 82 tells it only to the callback, whose end (kind 2)
// has no text on success and an empty one on failure.
struct FolderOutcome {
    // Starts false, so a download that never reports its end counts as failed.
    bool succeeded = false;
};

int32_t folder_outcome(int32_t kind, int32_t, const char* text, intptr_t user) {
    if (kind == 2) reinterpret_cast<FolderOutcome*>(user)->succeeded = !text || *text;
    return 1;
}

}  // namespace

// Returns the path written, or an empty string with the reason in *why. why must not be null, and
// should point to an empty string: the general failure text at the end is set only if nothing is
// there.
QString fetch(const FileRow& row, const QString& folder, QString* why) {
    const QString name = qzkit::from_gbk(row.name);
    if (!safe_name(name)) {
        *why = QString::fromUtf8("获取文件信息失败，该文件已失效!");
        return {};
    }
    if (!QDir().mkpath(folder)) {
        *why = QString::fromUtf8("无法创建文件夹 %1").arg(folder);
        return {};
    }
    const QString target = free_name(folder, name, row.type == 1);
    // Kept in named variables because the download functions receive pointers into them.
    const QByteArray native_folder = QFile::encodeName(folder),
                     native_target = QFile::encodeName(target);
    const int32_t own_server = static_cast<int32_t>(number(qzkit::config("workserver_id", "0")));
    Held c{nullptr};
    // A file on the own server is fetched over an attached connection; another server is opened
    // with the file's id and MD5.
    if (row.server_id == own_server) {
        auto attach = qzkit::slot<qz_new_attached_connection_fn>(QZ_SLOT_NEW_ATTACHED_CONNECTION);
        c.c = attach ? attach() : nullptr;
    } else if (auto open = qzkit::slot<qz_open_server_for_file_fn>(QZ_SLOT_OPEN_SERVER_FOR_FILE)) {
        c.c = open(row.server_id, row.file_id, row.md5.c_str());
    }
    if (!c.c) {
        *why = QString::fromUtf8("连接文件所在的服务器失败，请稍后重试！");
        return {};
    }
    int32_t rc = -1;
    if (row.type == 1) {
        auto folder_fn = qzkit::slot<qz_download_folder_fn>(QZ_SLOT_DOWNLOAD_FOLDER);
        // The folder's name is taken from target, so it includes a number that free_name may have
        // added.
        const std::string wire = qzkit::to_gbk(QFileInfo(target).fileName()).value_or(row.name);
        FolderOutcome outcome;
        rc = folder_fn ? folder_fn(c.c, row.file_id, native_folder.constData(), wire.c_str(),
                                   folder_outcome, reinterpret_cast<intptr_t>(&outcome))
                       : -1;
        // A zero return is not enough: the callback must have reported success too.
        if (rc == 0 && !outcome.succeeded) rc = -1;
        // The name was free before: whatever is there now the failed download wrote.
        if (rc != 0) QDir(target).removeRecursively();
    } else {
        auto download = qzkit::slot<qz_download_file_on_fn>(QZ_SLOT_DOWNLOAD_FILE_ON);
        rc = download ? download(c.c, row.file_id, native_folder.constData(),
                                 native_target.constData(), nullptr, 0)
                      : -1;
        // A row without an MD5 is not checked. The comparison ignores case and gives the length,
        // since the digest has no ending zero. If the MD5 slot is missing, the zero bytes match no
        // hex digest and the file is removed.
        if (rc == 0 && !row.md5.empty()) {
            char digest[32] = {};
            if (auto md5 = qzkit::slot<qz_file_md5_fn>(QZ_SLOT_FILE_MD5))
                md5(native_target.constData(), digest);
            if (QByteArray(digest, 32).toLower() != QByteArray::fromStdString(row.md5).toLower()) {
                QFile::remove(target);
                *why = QString::fromUtf8("文件校验失败，已删除下载的文件。");
                return {};
            }
        }
    }
    if (rc != 0) {
        if (why->isEmpty()) *why = QString::fromUtf8("下载文件失败！");
        return {};
    }
    // Reached only after a complete download. The record is marked over a new attached connection,
    // even when the file came from another server, and the path is returned whether or not the
    // marking works.
    if (row.received && row.state != 2) {
        auto attach = qzkit::slot<qz_new_attached_connection_fn>(QZ_SLOT_NEW_ATTACHED_CONNECTION);
        Held own{attach ? attach() : nullptr};
        if (auto mark = qzkit::slot<qz_received_file_state_fn>(QZ_SLOT_RECEIVED_FILE_STATE);
            own.c && mark)
            mark(own.c, row.record_id, 2);
    }
    return target;
}

void delete_sent(const FileRow& row) {
    if (row.received) return;
    if (auto del = qzkit::slot<qz_delete_file_fn>(QZ_SLOT_DELETE_FILE))
        del(row.file_id, nullptr, 0);
}

}  // namespace filemanager
