#include "server/store/pg_database.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <utility>

#include "server/store/schema.h"
#include "server/store/sql_compat.h"
#include "server/store/sqlite_database.h"

namespace qzserver {

namespace {

// Rows of these belong to one user each: the row policies' columns (division, user).
struct PerUserTable {
    const char* table;
    const char* division;
    const char* user;
    bool text_user;  // sys_ini keeps the user id as text
};
constexpr PerUserTable per_user_tables[] = {
    {"sys_ini", "div", "user_id", true},
    {"t_friend", "div_id", "user_id", false},
    {"t_friend_group", "div_id", "user_id", false},
    {"t_user_app", "user_div", "user_id", false},
    {"t_recv_files", "to_div", "to_user_id", false},
};

std::string identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

bool ok(const PGresult* r) {
    auto s = PQresultStatus(r);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

std::string message_of(PGconn* c, const PGresult* r) {
    std::string m = r ? PQresultErrorMessage(r) : "";
    if (m.empty()) m = PQerrorMessage(c);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    if (m.starts_with("ERROR:  ")) m.erase(0, 8);
    return m.empty() ? "database error" : m;
}

bool is_timeout(const PGresult* r) {
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return state && std::string_view(state) == "57014";  // query_canceled
}

}  // namespace

// A bind whose type nothing in the statement tells ("select :1 is null").
class UntypedBind : public DbError {
  public:
    using DbError::DbError;
};

// A statement the server's time-out stopped.
class TimedOut : public DbError {
  public:
    using DbError::DbError;
};

// One connection of the pool and what the server set on it.
struct PgConnection {
    PGconn* conn = nullptr;
    std::string search_path;  // empty: unknown
    int depth = 0;            // open transactions of the thread holding it
    bool client_set = false;  // a client's role and user are set in the open transaction
    bool broken = false;
    std::optional<int32_t> client_user;  // taken for this user's client work

    ~PgConnection() {
        if (conn) PQfinish(conn);
    }

    Result exec(const std::string& sql) {
        Result r(PQexec(conn, sql.c_str()), PQclear);
        check(r.get());
        return r;
    }
    // typed: texts and nulls go as text, for a statement whose context gives them no type.
    Result exec(const std::string& sql, const std::vector<Value>& binds,
                const std::vector<bool>& used, bool typed = false) {
        Params p(binds, used, typed);
        Result r(PQexecParams(conn, sql.c_str(), p.count(), p.types.data(), p.values.data(),
                              p.lengths.data(), p.formats.data(), 0),
                 PQclear);
        check(r.get());
        return r;
    }
    // The same, its rows handed to row one at a time as they arrive (single-row mode): only
    // the row at hand is held here, and a reader that stops taking rows stops the
    // statement. Returns the last result: the columns without rows, and what changed.
    Result exec_rows(const std::string& sql, const std::vector<Value>& binds,
                     const std::vector<bool>& used, bool typed,
                     const std::function<void(const PGresult*)>& row);

    // The values of a statement's binds as libpq takes them.
    struct Params {
        std::vector<Oid> types;
        std::vector<std::string> texts;
        std::vector<const char*> values;
        std::vector<int> lengths, formats;
        int count() const { return static_cast<int>(types.size()); }
        Params(const std::vector<Value>& binds, const std::vector<bool>& used, bool typed);
    };

    void check(const PGresult* r) {
        if (ok(r)) return;
        if (PQstatus(conn) != CONNECTION_OK) {
            broken = true;
            throw DbError("database connection lost: " + message_of(conn, r));
        }
        if (is_timeout(r)) throw TimedOut(message_of(conn, r));
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        if (state && std::string_view(state) == "42P18") throw UntypedBind(message_of(conn, r));
        throw DbError(message_of(conn, r));
    }
};

PgConnection::Params::Params(const std::vector<Value>& binds, const std::vector<bool>& used,
                             bool typed) {
    size_t n = std::max(binds.size(), used.size());
    types.assign(n, 0);
    texts.resize(n);
    values.assign(n, nullptr);
    lengths.assign(n, 0);
    formats.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        if (i >= binds.size()) {
            throw DbError("no value for bind :" + std::to_string(i + 1));
        }
        // A value the statement does not name still needs a type.
        if (i >= used.size() || !used[i]) types[i] = 25;
        const Value& v = binds[i];
        if (typed && types[i] == 0 &&
            (std::holds_alternative<std::string>(v) || std::holds_alternative<std::monostate>(v)))
            types[i] = 25;
        if (auto x = std::get_if<int64_t>(&v)) {
            texts[i] = std::to_string(*x);
            values[i] = texts[i].c_str();
        } else if (auto s = std::get_if<std::string>(&v)) {
            values[i] = s->c_str();
        } else if (auto b = std::get_if<Blob>(&v)) {
            values[i] = b->bytes.data();
            lengths[i] = static_cast<int>(b->bytes.size());
            formats[i] = 1;
            if (types[i] == 0) types[i] = 17;
        }
    }
}

Result PgConnection::exec_rows(const std::string& sql, const std::vector<Value>& binds,
                               const std::vector<bool>& used, bool typed,
                               const std::function<void(const PGresult*)>& row) {
    Params p(binds, used, typed);
    if (!PQsendQueryParams(conn, sql.c_str(), p.count(), p.types.data(), p.values.data(),
                           p.lengths.data(), p.formats.data(), 0)) {
        check(nullptr);
        throw DbError(message_of(conn, nullptr));
    }
    PQsetSingleRowMode(conn);
    Result last(nullptr, PQclear);
    bool failed = false;
    try {
        while (PGresult* raw = PQgetResult(conn)) {
            Result r(raw, PQclear);
            if (failed) continue;  // the first failure is the one told
            if (PQresultStatus(raw) == PGRES_SINGLE_TUPLE) {
                row(raw);
                continue;
            }
            failed = !ok(raw);
            last = std::move(r);
        }
    } catch (...) {
        // The reader stopped taking rows: the statement is cancelled and what it still sends
        // dropped, so that the connection can serve again.
        if (PGcancel* cancel = PQgetCancel(conn)) {
            char why[256];
            PQcancel(cancel, why, sizeof why);
            PQfreeCancel(cancel);
        }
        while (PGresult* rest = PQgetResult(conn)) PQclear(rest);
        throw;
    }
    check(last.get());
    return last;
}

class PgPool {
  public:
    PgPool(std::string url, size_t size) : url_(std::move(url)), size_(std::max<size_t>(size, 1)) {}

    // Client work (ClientWork) takes at most a user's share of the connections and leaves
    // a reserve for the server's own statements; it waits for room at most client_wait.
    std::unique_ptr<PgConnection> take() {
        const auto user = ClientWork::user();
        std::unique_lock lock(mutex_);
        auto room = [&] { return !idle_.empty() || open_ < size_; };
        if (!user) {
            wake_.wait(lock, room);
        } else {
            const size_t reserve = size_ > 1 ? std::max<size_t>(1, size_ / 4) : 0;
            const size_t share = std::max<size_t>(1, size_ / 4);
            auto client_room = [&] {
                auto it = per_user_.find(*user);
                return room() && clients_ < size_ - reserve &&
                       (it == per_user_.end() || it->second < share);
            };
            if (!wake_.wait_for(lock, client_wait, client_room))
                throw DbError("the database is busy with other requests; try again");
            ++clients_;
            ++per_user_[*user];
        }
        auto mark = [&](std::unique_ptr<PgConnection> c) {
            c->client_user = user;
            return c;
        };
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            return mark(std::move(c));
        }
        ++open_;
        lock.unlock();
        try {
            return mark(connect());
        } catch (...) {
            lock.lock();
            --open_;
            release_share(user);
            wake_.notify_all();
            throw;
        }
    }

    void give(std::unique_ptr<PgConnection> c) {
        std::lock_guard lock(mutex_);
        release_share(std::exchange(c->client_user, std::nullopt));
        if (c->broken || PQstatus(c->conn) != CONNECTION_OK || c->depth > 0) {
            c.reset();
            --open_;
            // What broke one connection (the database restarted) broke the idle ones too:
            // the next requests connect afresh rather than fail on them one by one.
            open_ -= idle_.size();
            idle_.clear();
        } else {
            idle_.push_back(std::move(c));
        }
        // Waiters wait for different things (a user's share, any connection).
        wake_.notify_all();
    }

    // The connection this thread holds in an open transaction of this pool, or null.
    PgConnection*& pinned() {
        thread_local std::map<const PgPool*, PgConnection*> mine;
        return mine[this];
    }

    const std::string& user_role() const { return user_role_; }
    const std::string& admin_role() const { return admin_role_; }
    void set_roles(std::string user, std::string admin) {
        user_role_ = std::move(user);
        admin_role_ = std::move(admin);
    }
    SqliteDatabase& checker() { return *checker_; }

    void make_checker() {
        // The tables clients may name, empty: the authorizer sees what SQLite would.
        checker_ = SqliteDatabase::open(":memory:", true);
        checker_->script(work_schema);
        checker_->script(organisation_schema);
    }

  private:
    std::unique_ptr<PgConnection> connect() {
        auto c = std::make_unique<PgConnection>();
        c->conn = PQconnectdb(url_.c_str());
        if (PQstatus(c->conn) != CONNECTION_OK) {
            std::string why = PQerrorMessage(c->conn);
            while (!why.empty() && why.back() == '\n') why.pop_back();
            throw DbError("database unavailable: " + why);
        }
        // Texts are GBK bytes: stored as they come in a SQL_ASCII database, converted by
        // the server in any other.
        const char* enc = PQparameterStatus(c->conn, "server_encoding");
        if (!enc || std::string_view(enc) != "SQL_ASCII") {
            if (PQsetClientEncoding(c->conn, "GBK") != 0)
                throw DbError("database cannot speak GBK: " + message_of(c->conn, nullptr));
        }
        c->exec("set client_min_messages = warning");
        return c;
    }

    void release_share(std::optional<int32_t> user) {
        if (!user) return;
        --clients_;
        if (auto it = per_user_.find(*user); it != per_user_.end() && --it->second == 0)
            per_user_.erase(it);
    }

    static constexpr std::chrono::seconds client_wait{10};
    std::string url_;
    size_t size_;
    size_t clients_ = 0;                  // connections out for client work
    std::map<int32_t, size_t> per_user_;  // of those, each user's
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::unique_ptr<PgConnection>> idle_;
    size_t open_ = 0;
    std::string user_role_, admin_role_;
    std::unique_ptr<SqliteDatabase> checker_;
};

namespace {

// A connection for one call: the thread's transaction's, or one from the pool for the
// call alone; the schema is on its search path.
class Lease {
  public:
    Lease(PgPool& pool, const std::string& schema, bool client = false) : pool_(pool) {
        c_ = pool.pinned();
        if (!c_) {
            owned_ = pool.take();
            c_ = owned_.get();
        }
        try {
            if (c_->search_path != schema) {
                c_->search_path.clear();
                c_->exec("set search_path to " + identifier(schema));
                c_->search_path = schema;  // a rollback forgets it (see transaction)
            }
            // The server's own statements never run under a client's role.
            if (c_->client_set && !client) {
                c_->exec("reset role");
                c_->client_set = false;
            }
        } catch (...) {
            // The pool counts the connection until it has it back (or knows it broken).
            if (owned_) pool_.give(std::move(owned_));
            throw;
        }
    }
    ~Lease() {
        if (owned_) pool_.give(std::move(owned_));
    }
    PgConnection* operator->() { return c_; }
    PgConnection& get() { return *c_; }
    bool in_transaction() const { return !owned_; }

  private:
    PgPool& pool_;
    PgConnection* c_;
    std::unique_ptr<PgConnection> owned_;
};

Value cell_value(const PGresult* r, int row, int col) {
    if (PQgetisnull(r, row, col)) return std::monostate{};
    const char* p = PQgetvalue(r, row, col);
    auto len = static_cast<size_t>(PQgetlength(r, row, col));
    switch (PQftype(r, col)) {
        case 20:
        case 21:
        case 23:
            return static_cast<int64_t>(std::stoll(std::string(p, len)));
        case 16:
            return int64_t{p[0] == 't' ? 1 : 0};
        case 17: {
            size_t n = 0;
            unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(p), &n);
            if (!raw) throw DbError("out of memory");
            Blob b{std::string(reinterpret_cast<char*>(raw), n)};
            PQfreemem(raw);
            return b;
        }
        default:
            return std::string(p, len);
    }
}

uint8_t column_type(Oid type) {
    switch (type) {
        case 16:
        case 20:
        case 21:
        case 23:
            return 1;
        case 700:
        case 701:
        case 1700:
            return 2;
        case 17:
            return 4;
        default:
            return 3;
    }
}

int64_t changed(const PGresult* r) {
    std::string_view status = PQcmdStatus(const_cast<PGresult*>(r));
    if (!(status.starts_with("INSERT") || status.starts_with("UPDATE") ||
          status.starts_with("DELETE")))
        return 0;
    const char* n = PQcmdTuples(const_cast<PGresult*>(r));
    return n && *n ? std::stoll(n) : 0;
}

class PgDatabase final : public Database {
  public:
    PgDatabase(std::shared_ptr<PgPool> pool, std::string schema)
        : pool_(std::move(pool)), schema_(std::move(schema)) {}

    Dialect dialect() const override { return Dialect::postgresql; }

    void script(std::string_view sql) override {
        Lease c(*pool_, schema_);
        c->exec(pg_ddl(sql));
    }

    std::vector<Row> query(std::string_view sql, const std::vector<Value>& binds) override {
        Lease c(*pool_, schema_);
        auto text = numbered(sql);
        auto r = c->exec(text.sql, binds, text.used);
        return rows_of(r.get());
    }

    int64_t execute(std::string_view sql, const std::vector<Value>& binds) override {
        Lease c(*pool_, schema_);
        auto text = numbered(sql);
        return changed(c->exec(text.sql, binds, text.used).get());
    }

    int64_t last_insert_id() override {
        Lease c(*pool_, schema_);
        if (!c.in_transaction()) throw DbError("last_insert_id outside a transaction");
        return last_id(c.get());
    }

    int64_t insert(std::string_view sql, const std::vector<Value>& binds) override {
        Lease c(*pool_, schema_);
        auto text = numbered(sql);
        c->exec(text.sql, binds, text.used);
        return last_id(c.get());
    }

    void transaction(const std::function<void()>& f) override {
        PgConnection*& pinned = pool_->pinned();
        if (pinned) {
            // Joins the transaction this thread has open (another scope of the same store).
            ++pinned->depth;
            struct Leave {
                PgConnection* c;
                ~Leave() { --c->depth; }
            } leave{pinned};
            f();
            return;
        }
        auto owned = pool_->take();
        PgConnection* c = owned.get();
        struct Unpin {
            PgPool& pool;
            PgConnection*& pinned;
            std::unique_ptr<PgConnection>& owned;
            ~Unpin() {
                pinned = nullptr;
                owned->depth = 0;
                owned->client_set = false;
                pool.give(std::move(owned));
            }
        } unpin{*pool_, pinned, owned};
        c->exec("begin");
        c->depth = 1;
        pinned = c;
        try {
            f();
        } catch (...) {
            c->search_path.clear();
            if (!c->broken) {
                try {
                    c->exec("rollback");
                } catch (...) {
                    c->broken = true;
                }
            }
            throw;
        }
        c->depth = 0;
        try {
            c->exec("commit");
        } catch (...) {
            c->search_path.clear();
            throw;
        }
    }

    int64_t run_client(std::string_view sql, const std::vector<Value>& binds,
                       const SqlPolicy& policy, RowSink* sink, const ClientLimits& limits,
                       const SqlCaller& caller) override {
        pool_->checker().check_client(sql, binds, policy);
        auto text = numbered(sql);
        int64_t out = 0;
        bool typed = false;
        auto run = [&] {
            Lease c(*pool_, schema_, true);
            set_caller(c.get(), caller, limits);
            if (!sink) {
                out = changed(c->exec(text.sql, binds, text.used, typed).get());
                return;
            }
            bool described = false;
            auto last = c->exec_rows(text.sql, binds, text.used, typed, [&](const PGresult* r) {
                if (!described) send_columns(r, *sink);
                described = true;
                send_row(r, *sink);
            });
            if (!described) send_columns(last.get(), *sink);
            out = changed(last.get());
        };
        try {
            if (pool_->pinned()) {
                run();
                return out;
            }
            try {
                transaction(run);
            } catch (const UntypedBind&) {
                // SQLite takes such a value as it comes; here it goes again as text.
                typed = true;
                transaction(run);
            }
        } catch (const TimedOut&) {
            throw DbError("statement stopped after " + std::to_string(limits.shown_seconds()) +
                          " s");
        }
        return out;
    }

  private:
    static NumberedText numbered(std::string_view sql) {
        try {
            return dollar_markers(sql);
        } catch (const SqlTextError& e) {
            throw DbError(e.what());
        }
    }

    static int64_t last_id(PgConnection& c) {
        auto r = c.exec("select lastval()");
        return std::stoll(PQgetvalue(r.get(), 0, 0));
    }

    static std::vector<Row> rows_of(const PGresult* r) {
        std::vector<Row> rows;
        int n = PQntuples(r), m = PQnfields(r);
        rows.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            Row row;
            row.reserve(static_cast<size_t>(m));
            for (int j = 0; j < m; ++j) row.push_back(cell_value(r, i, j));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // The role, user and time-out of the client's statement, for the rest of the
    // transaction (the next server statement resets the role).
    void set_caller(PgConnection& c, const SqlCaller& caller, const ClientLimits& limits) {
        if (c.client_set) {
            // A later statement of a block has what is left of the block's time.
            c.exec("select set_config('statement_timeout', $1, true)",
                   {std::to_string(limits.time.count())}, {true});
            return;
        }
        const std::string& role = caller.admin ? pool_->admin_role() : pool_->user_role();
        if (role.empty()) throw DbError("the database has no client roles; run init again");
        c.exec(
            "select set_config('role', $1, true), set_config('qz.user_id', $2, true),"
            " set_config('qz.division', $3, true), set_config('statement_timeout', $4, true)",
            {role, std::to_string(caller.user_id), caller.division,
             std::to_string(limits.time.count())},
            {true, true, true, true});
        c.client_set = true;
    }

    // The columns of a result; none for a statement that gives no rows.
    static void send_columns(const PGresult* r, RowSink& sink) {
        if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_SINGLE_TUPLE) {
            sink.columns({});
            return;
        }
        int m = PQnfields(r);
        std::vector<ResultColumn> columns(static_cast<size_t>(m));
        for (int j = 0; j < m; ++j)
            columns[static_cast<size_t>(j)] = {PQfname(r, j), column_type(PQftype(r, j))};
        sink.columns(columns);
    }

    // The one row of a single-row result.
    static void send_row(const PGresult* r, RowSink& sink) {
        int m = PQnfields(r);
        std::vector<std::string> owned(static_cast<size_t>(m));
        std::vector<std::string_view> cells(static_cast<size_t>(m));
        for (int j = 0; j < m; ++j) {
            auto k = static_cast<size_t>(j);
            if (PQgetisnull(r, 0, j)) continue;
            Oid t = PQftype(r, j);
            if (t == 17 || t == 16) {
                owned[k] = text_of(cell_value(r, 0, j));
                cells[k] = owned[k];
            } else {
                cells[k] = std::string_view(PQgetvalue(r, 0, j),
                                            static_cast<size_t>(PQgetlength(r, 0, j)));
            }
        }
        sink.row(cells);
    }

    std::shared_ptr<PgPool> pool_;
    std::string schema_;
};

std::string role_prefix(PgConnection& c) {
    auto r = c.exec("select current_database()");
    std::string name = PQgetvalue(r.get(), 0, 0);
    std::string out;
    for (char ch : name) {
        auto u = static_cast<unsigned char>(ch);
        out += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_';
    }
    return out.substr(0, 40);
}

}  // namespace

std::string scope_schema(const std::string& system, const std::string& year) {
    return "s" + system + "_" + year;
}

std::string pg_ddl(std::string_view sqlite_script) {
    std::string s(sqlite_script);
    auto icase = std::regex::icase | std::regex::ECMAScript;
    s = std::regex_replace(s, std::regex(R"(\binteger\s+primary\s+key(\s+autoincrement)?)", icase),
                           "bigint generated by default as identity primary key");
    s = std::regex_replace(s, std::regex(R"(\binteger\b)", icase), "bigint");
    s = std::regex_replace(s, std::regex(R"(\bblob\b)", icase), "bytea");
    return s;
}

PgStore::PgStore(const std::string& url, size_t connections)
    : pool_(std::make_shared<PgPool>(url, connections)) {
    pool_->make_checker();
    Lease c(*pool_, scope_schema("000", "0000"));
    auto prefix = role_prefix(c.get());
    pool_->set_roles(prefix + "_user", prefix + "_admin");
}

PgStore::~PgStore() = default;

std::unique_ptr<Database> PgStore::scope(const std::string& schema) {
    return std::make_unique<PgDatabase>(pool_, schema);
}

void PgStore::finish_init(const std::string& main_schema,
                          const std::vector<std::string>& organisation_schemas) {
    const std::string user = identifier(pool_->user_role()),
                      admin = identifier(pool_->admin_role());
    auto create_role = [](const std::string& role) {
        return "do $$ begin create role " + role +
               " nologin; exception when duplicate_object then null; end $$;";
    };
    std::vector<std::string> schemas = organisation_schemas;
    schemas.insert(schemas.begin(), main_schema);
    scope(main_schema)->transaction([&] {
        Lease c(*pool_, main_schema);
        // The sequences clients name, as the database's own; qz_nextval reaches them.
        auto seqs = c->exec("select name, next from qz_sequence");
        for (int i = 0; i < PQntuples(seqs.get()); ++i) {
            std::string name = PQgetvalue(seqs.get(), i, 0);
            for (auto& ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            c->exec("create sequence " + identifier(name) + " start with " +
                    std::to_string(std::stoll(PQgetvalue(seqs.get(), i, 1))));
        }
        c->exec(
            "drop table qz_sequence; create function qz_nextval(seq text) returns bigint"
            " language sql as $$ select nextval(lower(seq)::regclass) $$;");
        c->exec(create_role(user) + create_role(admin) + "grant " + user + " to " + admin +
                "; grant " + user + ", " + admin + " to current_user;");
        for (const auto& schema : schemas) {
            std::string s = identifier(schema);
            // SQLite's functions that the clients' statements use and PostgreSQL lacks.
            c->exec("create function " + s +
                    ".randomblob(n bigint) returns bytea language sql volatile as $$"
                    " select substring(coalesce(string_agg(int8send((random() * 9e18)::bigint),"
                    " ''::bytea), ''::bytea) from 1 for greatest(n, 1)::int)"
                    " from generate_series(1, (greatest(n, 1) + 7) / 8) $$; create function " +
                    s +
                    ".ifnull(a anyelement, b anyelement) returns anyelement language sql immutable"
                    " as $$ select coalesce(a, b) $$");
            c->exec("grant usage on schema " + s + " to " + user);
            auto tables = c->exec(
                "select table_name from information_schema.tables where table_schema = $1"
                " and table_name not like 'qz\\_%' order by 1",
                {schema}, {true});
            for (int i = 0; i < PQntuples(tables.get()); ++i) {
                std::string t = s + "." + identifier(PQgetvalue(tables.get(), i, 0));
                c->exec("grant select on " + t + " to " + user +
                        "; grant insert, update, delete on " + t + " to " + admin);
            }
            auto seqs = c->exec(
                "select sequence_name from information_schema.sequences where sequence_schema = $1"
                " and sequence_name like 'seq\\_%'",
                {schema}, {true});
            for (int i = 0; i < PQntuples(seqs.get()); ++i)
                c->exec("grant usage on sequence " + s + "." +
                        identifier(PQgetvalue(seqs.get(), i, 0)) + " to " + user);
        }
        std::string m = identifier(main_schema) + ".";
        for (const auto& t : per_user_tables) {
            std::string table = m + identifier(t.table);
            std::string user_value =
                t.text_user ? "current_setting('qz.user_id', true)"
                            : "nullif(current_setting('qz.user_id', true), '')::bigint";
            c->exec("grant insert, update, delete on " + table + " to " + user + "; alter table " +
                    table + " enable row level security;" + " drop policy if exists own_rows on " +
                    table + "; create policy own_rows on " + table + " to " + user + " using (" +
                    identifier(t.division) + " = current_setting('qz.division', true) and " +
                    identifier(t.user) + " = " + user_value + ");" +
                    " drop policy if exists all_rows on " + table + "; create policy all_rows on " +
                    table + " to " + admin + " using (true);");
        }
    });
}

bool PgStore::has_schema(const std::string& schema) {
    Lease c(*pool_, "pg_catalog");
    auto r = c->exec("select 1 from pg_namespace where nspname = $1", {schema}, {true});
    return PQntuples(r.get()) > 0;
}

}  // namespace qzserver
