// The embedded store: one SQLite file per scope, one connection shared by the server's
// threads. Client statements are checked action by action by SQLite's authorizer. The
// server's own statements are prepared once and kept: they are few, and run all the time.
//
// Client work (ClientWork) runs on connections of its own to the file: in WAL mode its reads
// take no lock that others wait on, a block takes the file's write lock at its first write
// (deferred), and a block that holds it longer than its write share while another
// connection waits for it is undone. Results stream from them while the client reads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/store/database.h"

struct sqlite3;
struct sqlite3_context;
struct sqlite3_stmt;
struct sqlite3_value;

namespace qzserver {

class SqliteDatabase final : public Database {
  public:
    // Opens (create: also creates) the database file; ":memory:" opens a private one.
    static std::unique_ptr<SqliteDatabase> open(const std::filesystem::path& file, bool create);
    ~SqliteDatabase() override;

    Dialect dialect() const override { return Dialect::sqlite; }
    void script(std::string_view sql) override;
    std::vector<Row> query(std::string_view sql, const std::vector<Value>& binds = {}) override;
    // On a second connection to the file, opened at the first call: with the journal in WAL
    // mode it reads while the first one is held by a client's block.
    std::vector<Row> read(std::string_view sql, const std::vector<Value>& binds = {}) override;
    int64_t execute(std::string_view sql, const std::vector<Value>& binds = {}) override;
    int64_t last_insert_id() override;
    int64_t insert(std::string_view sql, const std::vector<Value>& binds = {}) override;
    void transaction(const std::function<void()>& f) override;
    int64_t run_client(std::string_view sql, const std::vector<Value>& binds,
                       const SqlPolicy& policy, RowSink* sink, const ClientLimits& limits = {},
                       const SqlCaller& caller = {}) override;
    // Prepares and binds a client's statement under policy as run_client does, without
    // running it: the same refusals, for a statement another database will run.
    void check_client(std::string_view sql, const std::vector<Value>& binds,
                      const SqlPolicy& policy);

  private:
    explicit SqliteDatabase(sqlite3* db) : db_(db) {}
    // What the connections to one file share: when one of them last waited for the write lock.
    struct Contention {
        std::atomic<int64_t> last_wait{0};  // steady clock, in milliseconds
        bool recent() const;
        void mark();
    };
    class ClientLease;
    // The client connection this thread's client work is on, or nullptr.
    SqliteDatabase* bound_client() const;
    // True when client work goes to connections of its own (a file, not ":memory:").
    bool has_clients();
    static int busy(void* contention, int count);
    void run(std::string_view sql, const std::vector<Value>& binds, std::vector<Row>* rows);
    // A prepared statement of the server's own, from the kept ones when one is free.
    struct Kept {
        sqlite3_stmt* statement = nullptr;
        bool busy = false;  // being stepped (a function inside a statement may run another)
    };
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    void install_functions();
    int64_t client(std::string_view sql, const std::vector<Value>& binds, const SqlPolicy& policy,
                   RowSink* sink, const ClientLimits& limits, const SqlCaller& caller, bool step);
    // A number the server's own pragma gives, also while a client's statement is checked.
    int64_t pragma_number(const char* sql);
    // How many pages the file may grow to; never below the pages it has.
    void set_max_page_count(int64_t pages);
    static int authorize(void* self, int action, const char* a, const char* b, const char* db,
                         const char* trigger);
    static int progress(void* self);
    static void nextval(sqlite3_context* ctx, int argc, sqlite3_value** argv);

    sqlite3* db_;
    std::recursive_mutex mutex_;  // one connection, shared by the connection threads
    int depth_ = 0;               // open transactions, the outermost one included
    // The server's statements are literals; a text made of values would still only fill it.
    static constexpr size_t max_kept = 512;
    std::unordered_map<std::string, Kept, Hash, std::equal_to<>> kept_;
    std::mutex reader_mutex_;
    std::unique_ptr<SqliteDatabase> reader_;  // for read(); none yet, or for ":memory:"

    std::string file_;  // empty for ":memory:"
    // Client connections: none on one itself.
    bool is_client_ = false;
    std::shared_ptr<Contention> contention_ = std::make_shared<Contention>();
    std::mutex clients_mutex_;
    std::vector<std::unique_ptr<SqliteDatabase>> idle_clients_;
    // On a client connection: since when its transaction has held the write lock.
    std::optional<std::chrono::steady_clock::time_point> write_since_;
    std::chrono::milliseconds write_share_{1000};
    bool held_too_long_ = false;

    // Set while run_client prepares and steps a client's statement.
    const SqlPolicy* policy_ = nullptr;
    std::optional<std::string> refusal_;
    std::chrono::steady_clock::time_point deadline_;
    bool timed_out_ = false;
    int trusted_ = 0;  // the server's own statements inside a client's (sequences)
    // Bytes the client statements of the open transaction added, charged at its commit.
    struct Pending {
        WriteRoom* room = nullptr;
        int32_t user = 0;
        int64_t bytes = 0;
    } pending_;
};

}  // namespace qzserver
