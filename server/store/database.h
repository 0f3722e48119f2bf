// The one place where the peers run SQL. Everything above it speaks in statements, bound
// values and rows; which database stands behind the interface only the backends know.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qzserver {

class WriteRoom;

struct Blob {
    std::string bytes;
};
// A bound value or a cell: null, integer, text (GBK bytes) or blob.
using Value = std::variant<std::monostate, int64_t, std::string, Blob>;
using Row = std::vector<Value>;

class DbError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Something a client's statement would do, as the database reports it while preparing it.
struct SqlAction {
    enum class Kind {
        select,     // a query as a whole
        read,       // object: table (detail: column)
        insert,     // object: table
        update,     // object: table (detail: column)
        remove,     // object: table
        function,   // object: function name
        recursive,  // a recursive common table expression
        transaction,
        pragma,  // object: pragma name
        attach,  // attach or detach
        schema,  // create, drop, alter, reindex, analyze
        other,
    };
    Kind kind;
    std::string object;
    std::string detail;
};
// Nothing when the action may go ahead; otherwise the text that refuses it.
using SqlPolicy = std::function<std::optional<std::string>(const SqlAction&)>;

// A column of a client's result. type: 1 integer, 2 real, 3 text, 4 blob.
struct ResultColumn {
    std::string name;
    uint8_t type = 3;
};

// Receives the result of a client's statement: the columns once (also when no row follows),
// then each row as the text of its cells (integers in decimal, null as empty, blobs as bytes).
class RowSink {
  public:
    virtual ~RowSink() = default;
    virtual void columns(const std::vector<ResultColumn>& columns) = 0;
    virtual void row(const std::vector<std::string_view>& cells) = 0;
};

// Who runs a client's statement. A backend with access control of its own runs the statement
// as this user, and with no user (id 0) as nobody's.
struct SqlCaller {
    bool admin = false;
    int32_t user_id = 0;
    std::string division;
};

// Limits that apply while a client's statement runs.
struct ClientLimits {
    std::chrono::milliseconds time{10'000};
    // The limit of the whole request the statement belongs to (a block's statements share
    // one), as a statement stopped by it says; zero: time is the whole limit.
    std::chrono::milliseconds whole{0};
    int64_t shown_seconds() const { return (whole.count() ? whole : time).count() / 1000; }
    int value_bytes = 16 << 20;  // any text or blob the statement makes
    // How long a client's transaction may hold a store's write lock while others wait for it.
    std::chrono::milliseconds write_share{1000};
    // What the statement may add to the store (write_room.h); none: no bound of its own.
    WriteRoom* room = nullptr;
};

// While it lives, the store's work on this thread is a client's (remote SQL of user_id): a
// store with a pool of connections gives each user only a share of it, and keeps some for
// the server's own work (logins, polls).
class ClientWork {
  public:
    explicit ClientWork(int32_t user_id);
    ~ClientWork();
    ClientWork(const ClientWork&) = delete;
    ClientWork& operator=(const ClientWork&) = delete;
    // The user whose client work this thread does now, or none.
    static std::optional<int32_t> user();

  private:
    std::optional<int32_t> before_;
};

// Text of a cell: integers in decimal, null as empty.
std::string text_of(const Value& v);
int64_t int_of(const Value& v);

// A work server's store: one database (a SQLite file, or a schema of a database server)
// that the server's own statements and the clients' statements run on. The server's own
// statements are SQLite's dialect with "?N" markers; each backend runs them as its own.
class Database {
  public:
    // Opens (create: also creates) a SQLite database file. Throws DbError.
    static std::unique_ptr<Database> open(const std::filesystem::path& file, bool create);
    virtual ~Database() = default;

    // What runs the statements: the server's own scripts that create tables are written for
    // SQLite and read by the others; a trigger has to be written for each.
    enum class Dialect { sqlite, postgresql };
    virtual Dialect dialect() const = 0;

    // Runs several statements without binds (schema and seed scripts).
    virtual void script(std::string_view sql) = 0;
    virtual std::vector<Row> query(std::string_view sql, const std::vector<Value>& binds = {}) = 0;
    // A query of the server's own that must not wait behind clients' statements (a login's
    // or a poll's); it sees what was committed. SQLite runs it on a connection of its own.
    virtual std::vector<Row> read(std::string_view sql, const std::vector<Value>& binds = {}) {
        return query(sql, binds);
    }
    // Returns the number of rows changed.
    virtual int64_t execute(std::string_view sql, const std::vector<Value>& binds = {}) = 0;
    // The id of the row the last insert of this transaction made.
    virtual int64_t last_insert_id() = 0;
    // Runs an insert and returns the new row's id, both under one lock: between an execute
    // and last_insert_id another connection's insert may come.
    virtual int64_t insert(std::string_view sql, const std::vector<Value>& binds = {}) = 0;
    // Runs f in one transaction: committed when f returns, rolled back when it throws.
    virtual void transaction(const std::function<void()>& f) = 0;

    // Runs one statement a client sent, under policy. Markers ":N" and "?N" take
    // binds[N-1]; other named markers are refused. Sequences are reached as
    // qz_nextval('NAME'). Returns the number of rows changed. Throws DbError with the
    // database's message, or with the policy's text when it refused something.
    virtual int64_t run_client(std::string_view sql, const std::vector<Value>& binds,
                               const SqlPolicy& policy, RowSink* sink,
                               const ClientLimits& limits = {}, const SqlCaller& caller = {}) = 0;

  protected:
    Database() = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
};

}  // namespace qzserver
