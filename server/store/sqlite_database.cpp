/*
 * Wraps a SQLite connection for two kinds of work: the server's own statements go through run, and
 * clients' statements through client, under a policy, a time limit and a bound on file growth.
 * run_client and transaction use the client connection already bound to the thread, else lease one
 * from the store's pool, else work on the shared connection. transaction keeps its lease while the
 * callback runs, so run_client calls made inside it on that thread join the same transaction.
 * mutex_ guards the connection and is taken again by nested calls, so it must be recursive.
 */
#include "server/store/sqlite_database.h"

#include <sqlite3.h>

#include <cctype>
#include <limits>
#include <thread>

#include "server/store/write_room.h"

namespace qzserver {

namespace {

// A client's transaction that began with reads met another writer at its first write (the
// write lock held, or newer rows than it read): it can only run again from its start.
class WriteBusy : public DbError {
  public:
    using DbError::DbError;
};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The client connections this thread holds, by the store they belong to.
struct Bound {
    const SqliteDatabase* store;
    SqliteDatabase* client;
};
// One list per thread, so it needs no lock. The pointers do not own: ClientLease adds an entry and
// removes it before its connection is given back or closed.
thread_local std::vector<Bound> bound;

}  // namespace

bool SqliteDatabase::Contention::recent() const {
    return now_ms() - last_wait.load() < 200;
}

void SqliteDatabase::Contention::mark() {
    last_wait = now_ms();
}

// Waits up to about 5 s for a lock, saying meanwhile that someone waits.
int SqliteDatabase::busy(void* contention, int count) {
    static_cast<Contention*>(contention)->mark();
    // 2500 tries of 2 ms make the 5 s; returning 0 lets SQLite give up with SQLITE_BUSY.
    if (count >= 2500) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 1;
}

// A client connection of a store, bound to this thread while the lease lives.
class SqliteDatabase::ClientLease {
  public:
    explicit ClientLease(SqliteDatabase& store) : store_(store) {
        {
            std::lock_guard lock(store.clients_mutex_);
            if (!store.idle_clients_.empty()) {
                client_ = std::move(store.idle_clients_.back());
                store.idle_clients_.pop_back();
            }
        }
        if (!client_) {
            // One that cannot be opened (no descriptor left) leaves the work to the shared one.
            try {
                client_ = open(store.file_, false);
                client_->is_client_ = true;
                client_->contention_ = store.contention_;
                // open registered the handler with the new connection's own contention object; it
                // has to be set again for waits to show in the one shared with the store.
                sqlite3_busy_handler(client_->db_, &SqliteDatabase::busy,
                                     client_->contention_.get());
                client_->script("pragma cache_size=-1024");
            } catch (const DbError&) {
                client_.reset();
                return;
            }
        }
        bound.push_back({&store, client_.get()});
    }
    ~ClientLease() {
        if (!client_) return;
        std::erase_if(bound, [&](const Bound& b) { return b.client == client_.get(); });
        // One left inside a transaction is closed, which undoes it.
        if (client_->depth_ != 0 || !sqlite3_get_autocommit(client_->db_)) return;
        std::lock_guard lock(store_.clients_mutex_);
        // With eight idle ones already, client_ still owns the connection and closes it when the
        // members are destroyed, after the lock is released.
        if (store_.idle_clients_.size() < 8) store_.idle_clients_.push_back(std::move(client_));
    }
    ClientLease(const ClientLease&) = delete;
    ClientLease& operator=(const ClientLease&) = delete;
    explicit operator bool() const { return client_ != nullptr; }
    SqliteDatabase* operator->() { return client_.get(); }

  private:
    SqliteDatabase& store_;
    std::unique_ptr<SqliteDatabase> client_;
};

SqliteDatabase* SqliteDatabase::bound_client() const {
    // Entries are keyed by the store, so a client connection asking for itself finds none, and a
    // redirected call is not redirected again.
    for (const auto& b : bound)
        if (b.store == this) return b.client;
    return nullptr;
}

bool SqliteDatabase::has_clients() {
    // A client connection leases no further ones, and a database without a file would give a
    // second connection an empty database of its own.
    return !is_client_ && !file_.empty() && ClientWork::user();
}

std::unique_ptr<SqliteDatabase> SqliteDatabase::open(const std::filesystem::path& file,
                                                     bool create) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        // SQLite usually hands out a handle even when opening fails, and it must be closed once
        // its message is copied; a null one is accepted.
        sqlite3_close(db);
        throw DbError("cannot open " + file.string() + ": " + why);
    }
    std::unique_ptr<SqliteDatabase> out(new SqliteDatabase(db));
    sqlite3_busy_handler(db, &SqliteDatabase::busy, out->contention_.get());
    const char* name = sqlite3_db_filename(db, "main");
    out->file_ = name ? name : "";
    out->script("pragma journal_mode=wal; pragma synchronous=normal; pragma foreign_keys=on;");
    out->install_functions();
    return out;
}

SqliteDatabase::~SqliteDatabase() {
    // sqlite3_close refuses while prepared statements remain, so they are finalized first.
    for (auto& [sql, k] : kept_) sqlite3_finalize(k.statement);
    sqlite3_close(db_);
}

void SqliteDatabase::script(std::string_view sql) {
    std::lock_guard lock(mutex_);
    std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string why = err ? err : "error";
        sqlite3_free(err);
        throw DbError(why);
    }
}

void SqliteDatabase::run(std::string_view sql, const std::vector<Value>& binds,
                         std::vector<Row>* rows) {
    std::lock_guard lock(mutex_);
    Kept* kept = nullptr;
    sqlite3_stmt* st = nullptr;
    // A busy entry means the same SQL is already running further up this thread's stack, as a
    // nested run can do; this call then prepares a statement of its own.
    if (auto it = kept_.find(sql); it != kept_.end() && !it->second.busy) {
        kept = &it->second;
        st = kept->statement;
    } else {
        if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) !=
            SQLITE_OK) {
            throw DbError(sqlite3_errmsg(db_));
        }
        // Kept until the destructor: once max_kept are stored, later texts are prepared anew each
        // time. Nested runs may add entries while kept points at one, so kept_ must not move its
        // elements.
        if (it == kept_.end() && kept_.size() < max_kept && st)
            kept = &kept_.emplace(std::string(sql), Kept{st, false}).first->second;
    }
    if (!st) throw DbError("empty statement");
    // A kept statement goes back reset, its values cleared; any other is finalized.
    struct Release {
        Kept* kept;
        sqlite3_stmt* st;
        ~Release() {
            if (!kept) {
                sqlite3_finalize(st);
                return;
            }
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
            kept->busy = false;
        }
    } release{kept, st};
    if (kept) kept->busy = true;
    for (size_t i = 0; i < binds.size(); ++i) {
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
                // Floating-point values land here too, and come back as text. The length is read
                // after sqlite3_column_text, since that call may convert the value.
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

std::vector<Row> SqliteDatabase::query(std::string_view sql, const std::vector<Value>& binds) {
    std::vector<Row> rows;
    run(sql, binds, &rows);
    return rows;
}

// Uses a second connection so that reads need not wait for mutex_. It sees committed data only,
// not changes still open in a transaction on the main connection.
std::vector<Row> SqliteDatabase::read(std::string_view sql, const std::vector<Value>& binds) {
    std::unique_lock lock(reader_mutex_);
    if (!reader_) {
        const char* file = sqlite3_db_filename(db_, "main");
        if (!file || !*file) {
            lock.unlock();
            return query(sql, binds);  // a private database has no second connection
        }
        reader_ = open(file, false);
    }
    return reader_->query(sql, binds);
}

int64_t SqliteDatabase::execute(std::string_view sql, const std::vector<Value>& binds) {
    // Held over both calls so that no other thread's statement changes the count in between; run
    // takes the lock again.
    std::lock_guard lock(mutex_);
    run(sql, binds, nullptr);
    return sqlite3_changes64(db_);
}

int64_t SqliteDatabase::last_insert_id() {
    std::lock_guard lock(mutex_);
    return sqlite3_last_insert_rowid(db_);
}

int64_t SqliteDatabase::insert(std::string_view sql, const std::vector<Value>& binds) {
    std::lock_guard lock(mutex_);
    run(sql, binds, nullptr);
    return sqlite3_last_insert_rowid(db_);
}

void SqliteDatabase::install_functions() {
    // Direct use only: no view or trigger can call it on someone else's behalf.
    if (sqlite3_create_function(db_, "qz_nextval", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, this,
                                &SqliteDatabase::nextval, nullptr, nullptr) != SQLITE_OK)
        throw DbError(sqlite3_errmsg(db_));
}

void SqliteDatabase::nextval(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto self = static_cast<SqliteDatabase*>(sqlite3_user_data(ctx));
    auto p = argc == 1 ? sqlite3_value_text(argv[0]) : nullptr;
    std::string name = p ? reinterpret_cast<const char*>(p) : "";
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string why = "sequence " + name + " does not exist";
    // The nested update runs under the authorizer of the client's statement, which lets it pass
    // while this count is above zero.
    ++self->trusted_;
    try {
        // The returning clause sees the updated row: with next at 5, the row becomes 6 and the
        // caller gets 5. The update is part of the surrounding transaction, so a rollback takes
        // the number back.
        auto rows = self->query(
            "update qz_sequence set next = next + 1 where name = ?1 returning next - 1", {name});
        --self->trusted_;
        if (rows.empty()) {
            sqlite3_result_error(ctx, why.c_str(), -1);
            return;
        }
        sqlite3_result_int64(ctx, int_of(rows[0][0]));
    } catch (const DbError& e) {
        --self->trusted_;
        // A scope without sequences has no qz_sequence table either.
        std::string what = e.what();
        sqlite3_result_error(ctx, what.starts_with("no such table") ? why.c_str() : e.what(), -1);
    }
}

// SQLite calls this while compiling a statement, for each thing the statement would do; with no
// policy set, or for the server's own work, it agrees at once.
int SqliteDatabase::authorize(void* data, int action, const char* a, const char* b, const char*,
                              const char*) {
    auto self = static_cast<SqliteDatabase*>(data);
    if (self->trusted_ > 0 || !self->policy_) return SQLITE_OK;
    using K = SqlAction::Kind;
    SqlAction act{K::other, a ? a : "", b ? b : ""};
    switch (action) {
        case SQLITE_SELECT:
            act.kind = K::select;
            break;
        case SQLITE_READ:
            act.kind = K::read;
            break;
        case SQLITE_INSERT:
            act.kind = K::insert;
            break;
        case SQLITE_UPDATE:
            act.kind = K::update;
            break;
        case SQLITE_DELETE:
            act.kind = K::remove;
            break;
        case SQLITE_FUNCTION:
            act = {K::function, b ? b : "", {}};
            break;
        case SQLITE_RECURSIVE:
            act.kind = K::recursive;
            break;
        case SQLITE_TRANSACTION:
        case SQLITE_SAVEPOINT:
            act.kind = K::transaction;
            break;
        case SQLITE_PRAGMA:
            act.kind = K::pragma;
            break;
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
            act.kind = K::attach;
            break;
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_TEMP_INDEX:
        case SQLITE_CREATE_TEMP_TABLE:
        case SQLITE_CREATE_TEMP_TRIGGER:
        case SQLITE_CREATE_TEMP_VIEW:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_VIEW:
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_TEMP_INDEX:
        case SQLITE_DROP_TEMP_TABLE:
        case SQLITE_DROP_TEMP_TRIGGER:
        case SQLITE_DROP_TEMP_VIEW:
        case SQLITE_DROP_TRIGGER:
        case SQLITE_DROP_VIEW:
        case SQLITE_ALTER_TABLE:
        case SQLITE_REINDEX:
        case SQLITE_ANALYZE:
        case SQLITE_CREATE_VTABLE:
        case SQLITE_DROP_VTABLE:
            act.kind = K::schema;
            break;
        default:
            break;
    }
    try {
        auto refused = (*self->policy_)(act);
        if (!refused) return SQLITE_OK;
        // Schema statements read SQLite's own tables first; the statement's kind says more.
        bool says_more = act.kind == K::schema || act.kind == K::attach || act.kind == K::pragma ||
                         act.kind == K::transaction;
        if (!self->refusal_ || says_more) self->refusal_ = std::move(*refused);
    } catch (...) {
        // An exception must not pass through SQLite's C code; a policy that throws counts as a
        // refusal.
        if (!self->refusal_) self->refusal_ = "refused";
    }
    return SQLITE_DENY;
}

// SQLite calls this about every 1000 virtual-machine steps, as client sets it; returning 1
// interrupts the statement, and the flag set here tells client's fail which message to give.
int SqliteDatabase::progress(void* data) {
    auto self = static_cast<SqliteDatabase*>(data);
    const auto now = std::chrono::steady_clock::now();
    if (now >= self->deadline_) {
        self->timed_out_ = true;
        return 1;
    }
    // The clock starts when the write transaction is first seen and runs on across its statements.
    // With a share of 500 ms, a writer at 600 ms is stopped only if some connection marked a wait
    // within the last 200 ms; alone it may go on.
    if (self->is_client_ && sqlite3_txn_state(self->db_, nullptr) == SQLITE_TXN_WRITE) {
        if (!self->write_since_) {
            self->write_since_ = now;
        } else if (now - *self->write_since_ > self->write_share_ && self->contention_->recent()) {
            self->held_too_long_ = true;
            return 1;
        }
    }
    return 0;
}

namespace {

// The codes are 1 integer, 2 other numbers, 3 text, 4 blob, the same as in value_type; 0 means no
// declared type, as for an expression. The order of the tests matters, as in SQLite's own affinity
// rules: "CHARINT" is 1, "VARCHAR(20)" is 3, and "NUMBER(10)" falls through to 2.
uint8_t declared_type(const char* decl) {
    if (!decl) return 0;
    std::string d(decl);
    for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (d.find("INT") != std::string::npos) return 1;
    if (d.find("CHAR") != std::string::npos || d.find("CLOB") != std::string::npos ||
        d.find("TEXT") != std::string::npos)
        return 3;
    if (d.empty() || d.find("BLOB") != std::string::npos) return 4;
    return 2;
}

uint8_t value_type(int t) {
    switch (t) {
        case SQLITE_INTEGER:
            return 1;
        case SQLITE_FLOAT:
            return 2;
        case SQLITE_BLOB:
            return 4;
        default:
            return 3;
    }
}

// The bind number a marker names: ":N" and "?N" give N, a bare "?" its position.
int bind_number(const char* name, int position) {
    if (!name) return position;
    std::string_view n(name);
    // Six digits at most, so v stays below 1000000. Named markers give -1; ":0" gives 0, and the
    // caller refuses both.
    if (n.size() < 2 || n.size() > 7 || (n[0] != ':' && n[0] != '?')) return -1;
    int v = 0;
    for (char c : n.substr(1)) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

int64_t SqliteDatabase::run_client(std::string_view sql, const std::vector<Value>& binds,
                                   const SqlPolicy& policy, RowSink* sink,
                                   const ClientLimits& limits, const SqlCaller& caller) {
    if (auto* c = bound_client()) return c->run_client(sql, binds, policy, sink, limits, caller);
    if (has_clients()) {
        ClientLease c(*this);
        if (c) return c->run_client(sql, binds, policy, sink, limits, caller);
    }
    return client(sql, binds, policy, sink, limits, caller, true);
}

namespace {

// While it lives, the statements on the connection are the server's own.
struct Trusted {
    int& depth;
    explicit Trusted(int& d) : depth(d) { ++depth; }
    ~Trusted() { --depth; }
};

}  // namespace

int64_t SqliteDatabase::pragma_number(const char* sql) {
    Trusted trusted(trusted_);
    auto rows = query(sql);
    return rows.empty() || rows[0].empty() ? 0 : int_of(rows[0][0]);
}

void SqliteDatabase::set_max_page_count(int64_t pages) {
    Trusted trusted(trusted_);
    script("pragma max_page_count = " + std::to_string(pages));
}

// Compiles and binds under the policy but never steps, so refusals and bad markers show without
// any change to data.
void SqliteDatabase::check_client(std::string_view sql, const std::vector<Value>& binds,
                                  const SqlPolicy& policy) {
    client(sql, binds, policy, nullptr, {}, {}, false);
}

// The policy goes on before the text is compiled, because that is when the authorizer is asked;
// room is taken only once the compiled statement is known to write; and rows reach the sink while
// the statement is still running, so a failure can follow rows already delivered.
int64_t SqliteDatabase::client(std::string_view sql, const std::vector<Value>& binds,
                               const SqlPolicy& policy, RowSink* sink, const ClientLimits& limits,
                               const SqlCaller& caller, bool step) {
    std::lock_guard lock(mutex_);
    // Everything below is undone on every way out, so the server's own statements run free.
    struct Scope {
        SqliteDatabase& d;
        int old_length;
        Scope(SqliteDatabase& db, const SqlPolicy& p, const ClientLimits& l)
            : d(db), old_length(sqlite3_limit(db.db_, SQLITE_LIMIT_LENGTH, l.value_bytes)) {
            d.policy_ = &p;
            d.refusal_.reset();
            d.timed_out_ = false;
            d.deadline_ = std::chrono::steady_clock::now() + l.time;
            d.write_share_ = l.write_share;
            d.held_too_long_ = false;
            // Inside a transaction the write lock may be held since an earlier statement, so its
            // time goes on.
            if (d.depth_ == 0) d.write_since_.reset();
            sqlite3_set_authorizer(d.db_, &SqliteDatabase::authorize, &d);
            sqlite3_progress_handler(d.db_, 1000, &SqliteDatabase::progress, &d);
        }
        ~Scope() {
            sqlite3_set_authorizer(d.db_, nullptr, nullptr);
            sqlite3_progress_handler(d.db_, 0, nullptr, nullptr);
            sqlite3_limit(d.db_, SQLITE_LIMIT_LENGTH, old_length);
            d.policy_ = nullptr;
        }
    } scope(*this, policy, limits);
    // A statement that writes grows the file only as far as its user's room allows; the
    // pages in use it adds are charged to the user once they are committed. Outside a
    // transaction it runs in one of its own, so that no other writer comes between its counts.
    struct Room {
        SqliteDatabase& d;
        WriteRoom& room;
        const SqlCaller& caller;
        WriteRoom::Allowance allowance;
        int64_t page_size = 0, in_use = 0, cap_before = 0;
        bool own = false, capped = false;
        Room(SqliteDatabase& db, WriteRoom& r, const SqlCaller& c) : d(db), room(r), caller(c) {
            if (d.depth_ == 0) {
                Trusted trusted(d.trusted_);
                d.script("begin immediate");
                own = true;
            }
            page_size = d.pragma_number("pragma page_size");
            in_use = pages_in_use();
            // Bytes an open transaction added for this user are not charged yet, so they are
            // handed to allowance along with the caller.
            bool same = d.pending_.room == &room && d.pending_.user == caller.user_id;
            allowance = room.allowance(caller, !own && same ? d.pending_.bytes : 0);
            if (allowance.bytes >= std::numeric_limits<int64_t>::max() / 2 || page_size <= 0)
                return;
            cap_before = d.pragma_number("pragma max_page_count");
            // SQLite caps the file in whole pages: 100 pages now and 40960 bytes allowed at 4096 a
            // page give a cap of 110.
            int64_t cap = d.pragma_number("pragma page_count") + allowance.bytes / page_size;
            d.set_max_page_count(cap);
            capped = true;
        }
        ~Room() {
            try {
                if (capped) d.set_max_page_count(cap_before);
                Trusted trusted(d.trusted_);
                if (own) d.script("rollback");  // not committed: the statement failed
            } catch (const DbError&) {
            }
        }
        int64_t pages_in_use() {
            return d.pragma_number("pragma page_count") - d.pragma_number("pragma freelist_count");
        }
        // After the statement ran: what it added (or freed), now or at the commit.
        void charge() {
            // Negative when the statement freed pages. From 100 pages in use to 103, at 4096 each,
            // is 12288.
            int64_t bytes = (pages_in_use() - in_use) * page_size;
            if (own) {
                Trusted trusted(d.trusted_);  // the book may be this store
                // Once this succeeds there is nothing left to roll back, so own is cleared before
                // the charge is made.
                d.script("commit");
                own = false;
                return room.charge(caller.user_id, bytes);
            }
            if (d.pending_.room != &room || d.pending_.user != caller.user_id)
                d.pending_ = {&room, caller.user_id, 0};
            d.pending_.bytes += bytes;
        }
        // SQLite's error code is that of the latest call, so this has to be asked before anything
        // else runs on the connection.
        bool stopped() const { return capped && sqlite3_errcode(d.db_) == SQLITE_FULL; }
    };
    // Declared after scope and before the statement's guard: on a failure the statement is
    // finalized first, then the transaction is rolled back, and the authorizer and limits go last.
    std::optional<Room> room;
    // The specific causes come first, because SQLite itself would say only that the statement was
    // not authorized or was interrupted.
    auto fail = [&]() -> DbError {
        if (room && room->stopped()) return DbError(room->allowance.refusal);
        if (refusal_) return DbError(*refusal_);
        if (timed_out_)
            return DbError("statement stopped after " + std::to_string(limits.shown_seconds()) +
                           " s");
        if (held_too_long_)
            return DbError("undone: it kept the store's write lock over " +
                           std::to_string(write_share_.count()) + " ms while others waited");
        return DbError(sqlite3_errmsg(db_));
    };
    // Only a transaction that has read can meet this; the caller runs it again.
    auto busy_in_transaction = [&] {
        // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5,
        // SQLITE_BUSY. transaction catches WriteBusy and starts over, so this is checked ahead of
        // fail.
        if (is_client_ && depth_ > 0 && (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_BUSY)
            throw WriteBusy(sqlite3_errmsg(db_));
    };

    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sql.size() > static_cast<size_t>(INT32_MAX)) throw DbError("statement too long");
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &tail) != SQLITE_OK)
        throw fail();
    if (!st) throw DbError("empty statement");
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(st, sqlite3_finalize);
    // Whatever follows the statement must be space, comments or semicolons.
    if (tail) {
        // For "select 1; select 2" the tail compiles to a statement and is refused; for "select 1;
        // -- x" SQLite gives no statement, and more stays null.
        size_t rest = static_cast<size_t>(sql.data() + sql.size() - tail);
        sqlite3_stmt* more = nullptr;
        if (sqlite3_prepare_v2(db_, tail, static_cast<int>(rest), &more, nullptr) != SQLITE_OK ||
            more) {
            sqlite3_finalize(more);
            throw DbError("one statement per request");
        }
    }

    int count = sqlite3_bind_parameter_count(st);
    for (int i = 1; i <= count; ++i) {
        const char* name = sqlite3_bind_parameter_name(st, i);
        // SQLite numbers named markers in order of appearance: in "a = :2 and b = :1" index 1 is
        // named ":2" and takes binds[1]. A marker used twice has one index.
        int n = bind_number(name, i);
        std::string label = name ? name : "?";
        if (n < 0) throw DbError("bind marker " + label + " is not supported; use :1, :2, ...");
        if (n < 1 || static_cast<size_t>(n) > binds.size())
            throw DbError("no value for bind " + label);
        const Value& v = binds[static_cast<size_t>(n - 1)];
        int rc = SQLITE_OK;
        if (auto x = std::get_if<int64_t>(&v)) {
            rc = sqlite3_bind_int64(st, i, *x);
        } else if (auto s = std::get_if<std::string>(&v)) {
            rc = sqlite3_bind_text64(st, i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (auto b = std::get_if<Blob>(&v)) {
            rc = sqlite3_bind_blob64(st, i, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
        } else {
            rc = sqlite3_bind_null(st, i);
        }
        if (rc != SQLITE_OK) throw fail();
    }

    if (!step) return 0;
    if (limits.room && !sqlite3_stmt_readonly(st)) room.emplace(*this, *limits.room, caller);
    // The first step comes before the columns are sent, so an early failure sends nothing and the
    // first row can supply missing types.
    int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        busy_in_transaction();
        throw fail();
    }
    int n = sqlite3_column_count(st);
    if (sink) {
        std::vector<ResultColumn> columns(static_cast<size_t>(n));
        for (int c = 0; c < n; ++c) {
            const char* name = sqlite3_column_name(st, c);
            columns[static_cast<size_t>(c)].name = name ? name : "";
            uint8_t t = declared_type(sqlite3_column_decltype(st, c));
            // "select 1 + 1" has no declared type and takes 1 from its first row; without a row it
            // counts as text.
            if (t == 0) t = rc == SQLITE_ROW ? value_type(sqlite3_column_type(st, c)) : 3;
            columns[static_cast<size_t>(c)].type = t;
        }
        sink->columns(columns);
    }
    // Each view points into SQLite's memory, which the next step may overwrite, so the sink has to
    // use or copy it within row.
    std::vector<std::string_view> cells(static_cast<size_t>(n));
    while (rc == SQLITE_ROW) {
        if (sink) {
            for (int c = 0; c < n; ++c) {
                const char* p = nullptr;
                if (sqlite3_column_type(st, c) == SQLITE_BLOB)
                    p = static_cast<const char*>(sqlite3_column_blob(st, c));
                else
                    p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                auto len = static_cast<size_t>(sqlite3_column_bytes(st, c));
                cells[static_cast<size_t>(c)] = p ? std::string_view(p, len) : std::string_view();
            }
            sink->row(cells);
        }
        rc = sqlite3_step(st);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            busy_in_transaction();
            throw fail();
        }
    }
    // A write too short for the progress handler to see still starts the write lock's time.
    if (is_client_ && depth_ > 0 && !write_since_ &&
        sqlite3_txn_state(db_, nullptr) == SQLITE_TXN_WRITE)
        write_since_ = std::chrono::steady_clock::now();
    // Reached only after the last row; without this call Room's destructor rolls back a
    // transaction of its own.
    if (room) room->charge();
    return sqlite3_stmt_readonly(st) ? 0 : sqlite3_changes64(db_);
}

void SqliteDatabase::transaction(const std::function<void()>& f) {
    if (auto* c = bound_client()) return c->transaction(f);
    if (has_clients()) {
        // Held for the whole block, so calls from f find it through bound_client and share its
        // transaction.
        ClientLease c(*this);
        // f is the client's whole block; its time limit ends the retries.
        while (c) {
            try {
                // f can run more than once, so whatever it changes outside the database must bear
                // repeating.
                c->transaction(f);
                return;
            } catch (const WriteBusy&) {
                // SQLite reports a stale snapshot without calling the busy handler, so the wait is
                // marked here for the writer's progress to see.
                contention_->mark();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }
    std::lock_guard lock(mutex_);
    // One opened inside another joins it, as on a database server.
    if (depth_ > 0) {
        // An exception from f passes on to the outermost call, which undoes everything; the inner
        // one cannot be undone by itself.
        ++depth_;
        struct Leave {
            int& depth;
            ~Leave() { --depth; }
        } leave{depth_};
        f();
        return;
    }
    // A client's block takes the write lock at its first write, not for its reads.
    script(is_client_ ? "begin" : "begin immediate");
    depth_ = 1;
    write_since_.reset();
    pending_ = {};
    auto undo = [&] {
        depth_ = 0;
        pending_ = {};
        try {
            // SQLite may have rolled back by itself after an error, and then this one fails; that
            // is ignored.
            script("rollback");
        } catch (...) {
        }
    };
    try {
        f();
        // Cleared before the commit and the charge, since the charge may write to this same store
        // and must not take itself for part of the finished transaction.
        depth_ = 0;
        script("commit");
        if (pending_.room) pending_.room->charge(pending_.user, pending_.bytes);
        pending_ = {};
    } catch (...) {
        // A commit that failed leaves the transaction open, and every later one would fail.
        undo();
        throw;
    }
}

}  // namespace qzserver
