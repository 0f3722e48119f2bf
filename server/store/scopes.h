// Which database a request's scope names.
//
// A work server keeps one SQLite file per (system, year): "000:0000" is DIR/work.db, which
// also holds the server's private tables; any other "SSS:YYYY" is DIR/scope-SSS-YYYY.db and
// exists only when init made it (the demo makes 005 with the demo year). A division does not
// choose a file of its own: the rows of all the server's divisions share the file and carry
// their division code, and a scope naming a division this server does not serve is refused.
// On a database server (--database) each scope is a schema of one database instead:
// "s000_0000", "s005_2024" (pg_database.h).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/store/database.h"

namespace qzserver {

class PgStore;

struct Scope {
    std::string system;  // 3 digits
    std::string year;    // 4 digits
};

// Parses "SSS:YYYY"; nothing unless both parts are all digits of the right length.
std::optional<Scope> parse_scope(std::string_view system_year);
std::filesystem::path scope_file(const std::filesystem::path& data, const Scope& scope);

class Scopes {
  public:
    // database: a connection string of a database server; empty for SQLite files in data.
    explicit Scopes(std::filesystem::path data, const std::string& database = {});
    ~Scopes();
    Database& main();
    // The database of the scope, or nullptr when the scope or division is not served here.
    // An empty division or "000000" means no division.
    Database* find(std::string_view system_year, std::string_view division);
    bool serves_division(std::string_view division);

  private:
    std::filesystem::path data_;
    std::unique_ptr<PgStore> server_;
    std::unique_ptr<Database> main_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Database>> open_;
};

}  // namespace qzserver
