// The connections of the store on a PostgreSQL server (pg_database.h): one connection and
// what the server set on it, the pool the server's threads share, and the lease of a
// connection for one call.
#pragma once

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/store/database.h"
#include "server/store/schema.h"
#include "server/store/sqlite_database.h"

namespace qzserver {

// A name quoted as an SQL identifier.
std::string identifier(std::string_view name);

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

bool ok(const PGresult* r);
std::string message_of(PGconn* c, const PGresult* r);
bool is_timeout(const PGresult* r);  // stopped by the server's time-out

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

}  // namespace qzserver
