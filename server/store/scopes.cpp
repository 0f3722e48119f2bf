/*
 * Turns a request's scope and division into an open database. The constructor picks SQLite files
 * or PostgreSQL schemas, and find follows that choice through server_. Databases other than the
 * main one are opened on first use and kept in open_ under mutex_ until Scopes goes, so the
 * pointers find returns last as long.
 */
#include "server/store/scopes.h"

#include <algorithm>

#include "server/store/pg_database.h"

namespace qzserver {
namespace fs = std::filesystem;

namespace {
bool digits(std::string_view s, size_t n) {
    return s.size() == n &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

// "005:2024" gives 005 and 2024; "5:2024" and "005:20:4" give nothing. File and schema names are
// built from these parts, so only digits may pass.
std::optional<Scope> parse_scope(std::string_view system_year) {
    auto colon = system_year.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto system = system_year.substr(0, colon);
    auto year = system_year.substr(colon + 1);
    if (!digits(system, 3) || !digits(year, 4)) return std::nullopt;
    return Scope{std::string(system), std::string(year)};
}

fs::path scope_file(const fs::path& data, const Scope& s) {
    if (s.system == "000" && s.year == "0000") return data / "work.db";
    return data / ("scope-" + s.system + "-" + s.year + ".db");
}

Scopes::Scopes(fs::path data, const std::string& database) : data_(std::move(data)) {
    if (database.empty()) {
        main_ = Database::open(data_ / "work.db", false);
        return;
    }
    server_ = std::make_unique<PgStore>(database);
    // Asked first because scope accepts a schema that does not exist.
    if (!server_->has_schema(scope_schema("000", "0000")))
        throw DbError("the database holds no work server; run init --database first");
    main_ = server_->scope(scope_schema("000", "0000"));
}

// Defined here, where PgStore is complete; the header only declares it, and unique_ptr needs the
// full type to delete it.
Scopes::~Scopes() = default;

Database& Scopes::main() {
    return *main_;
}

bool Scopes::serves_division(std::string_view division) {
    if (division.empty() || division == "000000") return true;
    return !main_->query("select 1 from sys_division where code = ?1", {std::string(division)})
                .empty();
}

Database* Scopes::find(std::string_view system_year, std::string_view division) {
    auto scope = parse_scope(system_year);
    if (!scope || !serves_division(division)) return nullptr;
    if (scope->system == "000" && scope->year == "0000") return main_.get();
    std::string key = scope->system + ":" + scope->year;
    // Held while opening too, so two threads asking for one new scope cannot both open it.
    std::lock_guard lock(mutex_);
    auto it = open_.find(key);
    if (it != open_.end()) return it->second.get();
    std::unique_ptr<Database> db;
    if (server_) {
        std::string schema = scope_schema(scope->system, scope->year);
        // A miss is not remembered, so a schema made later is found by the next call.
        if (!server_->has_schema(schema)) return nullptr;
        db = server_->scope(schema);
    } else {
        fs::path file = scope_file(data_, *scope);
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return nullptr;
        db = Database::open(file, false);
    }
    return open_.emplace(key, std::move(db)).first->second.get();
}

}  // namespace qzserver
