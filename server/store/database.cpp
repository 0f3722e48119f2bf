/*
 * Converts cells to text or integers, opens the SQLite backend, and keeps per thread the user
 * whose client work runs.
 */
#include "server/store/database.h"

#include "server/store/sqlite_database.h"

namespace qzserver {

std::string text_of(const Value& v) {
    if (auto i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto b = std::get_if<Blob>(&v)) return b->bytes;
    return {};
}

int64_t int_of(const Value& v) {
    if (auto i = std::get_if<int64_t>(&v)) return *i;
    if (auto s = std::get_if<std::string>(&v)) {
        try {
            // "12ab" gives 12; text without a leading number, or out of range, throws and ends as
            // 0.
            return std::stoll(*s);
        } catch (...) {
        }
    }
    return 0;
}

namespace {
thread_local std::optional<int32_t> client_user;
}  // namespace

ClientWork::ClientWork(int32_t user_id) : before_(client_user) {
    client_user = user_id;
}

ClientWork::~ClientWork() {
    // Nested objects must end in reverse order, on the thread that made them.
    client_user = before_;
}

std::optional<int32_t> ClientWork::user() {
    return client_user;
}

std::unique_ptr<Database> Database::open(const std::filesystem::path& file, bool create) {
    return SqliteDatabase::open(file, create);
}

}  // namespace qzserver
