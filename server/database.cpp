/*
 * Wraps one SQLite connection that several threads share. Statements with bound values pass
 * through run(), which query() and execute() call, while script() hands whole texts to SQLite. A
 * recursive mutex serialises the connection, so transaction() can hold it while its callback calls
 * back into the same object. SQLite errors surface as DbError.
 */
#include "server/database.h"

#include <sqlite3.h>

namespace qzserver {

std::string text_of(const Value& v) {
    if (auto i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto b = std::get_if<Blob>(&v)) return b->bytes;
    return {};
}

// Null, blobs and unreadable text give 0. Text is read by its leading number: "12abc" gives 12,
// while "abc" or a number beyond 64 bits makes stoll throw and ends as 0.
int64_t int_of(const Value& v) {
    if (auto i = std::get_if<int64_t>(&v)) return *i;
    if (auto s = std::get_if<std::string>(&v)) {
        try {
            return std::stoll(*s);
        } catch (...) {
        }
    }
    return 0;
}

std::unique_ptr<Database> Database::open(const std::filesystem::path& file, bool create) {
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's own locking of the connection, so mutex_ has to keep the threads
    // apart.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // A failed open can still leave a handle, so the message is copied out before the handle
        // is closed.
        std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw DbError("cannot open " + file.string() + ": " + why);
    }
    sqlite3_busy_timeout(db, 5000);
    std::unique_ptr<Database> out(new Database(db));
    out->script("pragma journal_mode=wal; pragma synchronous=normal; pragma foreign_keys=on;");
    return out;
}

Database::~Database() {
    sqlite3_close(db_);
}

void Database::script(std::string_view sql) {
    std::lock_guard lock(mutex_);
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string why = err ? err : "error";
        sqlite3_free(err);
        throw DbError(why);
    }
}

void Database::run(std::string_view sql, const std::vector<Value>& binds, std::vector<Row>* rows) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) !=
        SQLITE_OK) {
        throw DbError(sqlite3_errmsg(db_));
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(st, sqlite3_finalize);
    for (size_t i = 0; i < binds.size(); ++i) {
        // SQLite counts parameters from 1, so binds[0] fills position 1.
        int pos = static_cast<int>(i + 1);
        const Value& v = binds[i];
        int rc = SQLITE_OK;
        if (auto n = std::get_if<int64_t>(&v)) {
            rc = sqlite3_bind_int64(st, pos, *n);
        } else if (auto s = std::get_if<std::string>(&v)) {
            rc = sqlite3_bind_text(st, pos, s->data(), static_cast<int>(s->size()),
                                   SQLITE_TRANSIENT);
        } else if (auto b = std::get_if<Blob>(&v)) {
            rc = sqlite3_bind_blob(st, pos, b->bytes.data(), static_cast<int>(b->bytes.size()),
                                   SQLITE_TRANSIENT);
        } else {
            rc = sqlite3_bind_null(st, pos);
        }
        if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db_));
    }
    while (true) {
        int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) return;
        if (rc != SQLITE_ROW) throw DbError(sqlite3_errmsg(db_));
        if (!rows) continue;
        Row row;
        int n = sqlite3_column_count(st);
        for (int c = 0; c < n; ++c) {
            switch (sqlite3_column_type(st, c)) {
                case SQLITE_INTEGER:
                    row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, c)));
                    break;
                case SQLITE_NULL:
                    row.emplace_back(std::monostate{});
                    break;
                case SQLITE_BLOB: {
                    auto p = static_cast<const char*>(sqlite3_column_blob(st, c));
                    row.emplace_back(Blob{
                        std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, c)))});
                    break;
                }
                // Floating-point cells land here too and come back as text. The text is fetched
                // before its byte count, because the conversion can change the length.
                default: {
                    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                    row.emplace_back(
                        std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, c))));
                }
            }
        }
        rows->push_back(std::move(row));
    }
}

std::vector<Row> Database::query(std::string_view sql, const std::vector<Value>& binds) {
    std::vector<Row> rows;
    run(sql, binds, &rows);
    return rows;
}

int64_t Database::execute(std::string_view sql, const std::vector<Value>& binds) {
    // Held across both calls so that another thread's statement cannot replace the change count in
    // between; run() locks the same mutex again.
    std::lock_guard lock(mutex_);
    run(sql, binds, nullptr);
    return sqlite3_changes64(db_);
}

// The rowid belongs to the connection, not to the calling thread, so an insert and this call need
// one transaction() around them to keep other threads' inserts out.
int64_t Database::last_insert_id() {
    std::lock_guard lock(mutex_);
    return sqlite3_last_insert_rowid(db_);
}

void Database::transaction(const std::function<void()>& f) {
    std::lock_guard lock(mutex_);
    // Taking the write lock at once makes a competing writer show up here, before f has done
    // anything. A nested call also fails here, as SQLite refuses a begin inside a transaction.
    script("begin immediate");
    try {
        f();
    } catch (...) {
        try {
            script("rollback");
        } catch (...) {
        }
        // A failed rollback is swallowed above, so the caller sees the exception that f threw.
        throw;
    }
    script("commit");
}

}  // namespace qzserver
