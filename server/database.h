// The one place where the peers run SQL. Everything above it speaks in statements, bound
// values and rows, so another store can stand behind the same interface later.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

namespace qzserver {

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

// Text of a cell: integers in decimal, null as empty.
std::string text_of(const Value& v);
int64_t int_of(const Value& v);

class Database {
  public:
    // Opens (create: also creates) the database file. Throws DbError.
    static std::unique_ptr<Database> open(const std::filesystem::path& file, bool create);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs several statements without binds (schema and seed scripts).
    void script(std::string_view sql);
    std::vector<Row> query(std::string_view sql, const std::vector<Value>& binds = {});
    // Returns the number of rows changed.
    int64_t execute(std::string_view sql, const std::vector<Value>& binds = {});
    int64_t last_insert_id();
    // Runs f in one transaction: committed when f returns, rolled back when it throws.
    void transaction(const std::function<void()>& f);

  private:
    explicit Database(sqlite3* db) : db_(db) {}
    void run(std::string_view sql, const std::vector<Value>& binds, std::vector<Row>* rows);

    sqlite3* db_;
    std::recursive_mutex mutex_;  // one connection, shared by the connection threads
};

}  // namespace qzserver
