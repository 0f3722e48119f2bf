/*
 * Runs the store on PostgreSQL: statements get dollar markers and go to a leased connection whose
 * search path is the scope's schema. Scopes of one PgStore share its pool, and a transaction pins
 * its connection to the thread, so that calls made inside it, from other scopes too, join it. A
 * client's statement is first checked against empty SQLite tables in memory, then runs in a
 * transaction under a client role with a time-out.
 */
#include "server/store/pg_database.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <utility>

#include "server/store/pg_connection.h"
#include "server/store/schema.h"
#include "server/store/sql_compat.h"
#include "server/store/sqlite_database.h"

namespace qzserver {

namespace {

// Results are asked for in text format and parsed by type OID: 20, 21 and 23 are the integers of
// 8, 2 and 4 bytes, 16 is bool, 17 bytea. Other types, floats and numerics included, stay text.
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
            // The text \x4142 becomes the two bytes AB, in memory of libpq's that PQfreemem must
            // release.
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

// Must agree with cell_value: a bool counts as integer because its cell is sent as 0 or 1. 700,
// 701 and 1700 are float4, float8 and numeric.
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
    // libpq also gives a row count for a select, which must not pass for changed rows.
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
        // Without binds, exec uses PQexec, which takes several statements in one string; the form
        // with binds takes one.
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
        // lastval() belongs to the session, and outside a transaction this lease may hold another
        // connection than the insert had.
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
        // A reference to this thread's entry in the pool: assigning it below is what makes later
        // Leases on the thread use c.
        PgConnection*& pinned = pool_->pinned();
        if (pinned) {
            // Joins the transaction this thread has open (another scope of the same store).
            ++pinned->depth;
            struct Leave {
                PgConnection* c;
                ~Leave() { --c->depth; }
            } leave{pinned};
            // No savepoint is set: when f throws here, its work is undone only once the exception
            // leaves the outermost transaction.
            f();
            return;
        }
        auto owned = pool_->take();
        PgConnection* c = owned.get();
        struct Unpin {
            PgPool& pool;
            PgConnection*& pinned;
            std::unique_ptr<PgConnection>& owned;
            // Runs on each way out, also when begin fails. The depth goes to 0 because give
            // discards a connection with an open one; client_set is cleared because the role was
            // local to the transaction that ended.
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
            // A rollback also undoes a search path set inside the transaction, so the next Lease
            // must set it again.
            c->search_path.clear();
            if (!c->broken) {
                try {
                    c->exec("rollback");
                } catch (...) {
                    // give then closes the connection instead of lending it out with its
                    // transaction still open.
                    c->broken = true;
                }
            }
            throw;
        }
        c->depth = 0;
        try {
            c->exec("commit");
        } catch (...) {
            // A commit can fail, as on a deferred constraint, and then acts as a rollback.
            c->search_path.clear();
            throw;
        }
    }

    int64_t run_client(std::string_view sql, const std::vector<Value>& binds,
                       const SqlPolicy& policy, RowSink* sink, const ClientLimits& limits,
                       const SqlCaller& caller) override {
        // Comes before a connection is taken, so a statement this throws on does not reach
        // PostgreSQL.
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
            // The sink gets its columns once: with the first row, or from the last result when no
            // row came.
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
            // Within an open transaction an UntypedBind is not tried again: after an error
            // PostgreSQL refuses further statements until the rollback.
            if (pool_->pinned()) {
                run();
                return out;
            }
            try {
                transaction(run);
            } catch (const UntypedBind&) {
                // SQLite takes such a value as it comes; here it goes again as text.
                typed = true;
                // The first try was rolled back, so this one sets role, user and time-out anew.
                transaction(run);
            }
        } catch (const TimedOut&) {
            // With whole at 10000 ms and 2500 ms left in time, the message says 10 s.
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
            // Callers of Database are promised DbError, so the marker parser's own exception stops
            // here.
            throw DbError(e.what());
        }
    }

    static int64_t last_id(PgConnection& c) {
        // Must run on the connection that did the insert; it fails if the session has drawn no
        // sequence value yet.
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
        // The last argument, true, makes each setting local to the transaction, so none reaches
        // the connection's next user. A statement_timeout without a unit is in milliseconds: 10000
        // is 10 s.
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
        // The cells are views, into owned for converted values and into r for the rest. Both end
        // after this call, so a sink must copy what it keeps. A null stays an empty view.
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

// Roles belong to the whole PostgreSQL server, not to one database, so their names carry the
// database's: Work-1 gives work_1. Cut at 40, a name with _admin has 46 bytes, within PostgreSQL's
// limit of 63.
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

// System 000 and year 0000 give s000_0000.
std::string scope_schema(const std::string& system, const std::string& year) {
    return "s" + system + "_" + year;
}

std::string pg_ddl(std::string_view sqlite_script) {
    std::string s(sqlite_script);
    auto icase = std::regex::icase | std::regex::ECMAScript;
    // Must come before the plain integer rule, which would turn the key's type into bigint and
    // leave nothing to match here. The rules work on bare text, so the same words in quotes or
    // comments change too.
    s = std::regex_replace(s, std::regex(R"(\binteger\s+primary\s+key(\s+autoincrement)?)", icase),
                           "bigint generated by default as identity primary key");
    s = std::regex_replace(s, std::regex(R"(\binteger\b)", icase), "bigint");
    s = std::regex_replace(s, std::regex(R"(\bblob\b)", icase), "bytea");
    return s;
}

PgStore::PgStore(const std::string& url, size_t connections)
    : pool_(std::make_shared<PgPool>(url, connections)) {
    pool_->make_checker();
    // Connects at once, so an unreachable server throws from the constructor. PostgreSQL accepts a
    // search path whose schema does not exist yet.
    Lease c(*pool_, scope_schema("000", "0000"));
    auto prefix = role_prefix(c.get());
    // Only the names are set here; whether the roles exist shows when a client's statement first
    // takes one.
    pool_->set_roles(prefix + "_user", prefix + "_admin");
}

PgStore::~PgStore() = default;

std::unique_ptr<Database> PgStore::scope(const std::string& schema) {
    return std::make_unique<PgDatabase>(pool_, schema);
}

bool PgStore::has_schema(const std::string& schema) {
    Lease c(*pool_, "pg_catalog");
    auto r = c->exec("select 1 from pg_namespace where nspname = $1", {schema}, {true});
    return PQntuples(r.get()) > 0;
}

}  // namespace qzserver
