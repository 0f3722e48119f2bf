// The store on a PostgreSQL server: one database per work server, one schema per scope
// ("s000_0000", "s005_2024"), a small pool of connections shared by the server's threads.
//
// Client statements are checked by the same authorizer as on SQLite (against an empty copy
// of the schema), and then run under the roles init made: "<db>_user" for ordinary users,
// "<db>_admin" for administrators, with the caller's user and division set for the row
// policies of the per-user tables. So the database refuses what the check let through by
// mistake: schema changes, private tables, shared-table writes, other users' rows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/store/database.h"

namespace qzserver {

class PgPool;

class PgStore {
  public:
    // url: a libpq connection string or URI. Connects once to check that it can; throws
    // DbError otherwise.
    explicit PgStore(const std::string& url, size_t connections = 8);
    ~PgStore();
    PgStore(const PgStore&) = delete;
    PgStore& operator=(const PgStore&) = delete;

    // The store of one scope's schema; the schema need not exist yet (init makes it).
    std::unique_ptr<Database> scope(const std::string& schema);
    bool has_schema(const std::string& schema);

    // Ends init once the tables exist: the sequences become the database's own, and the
    // roles of client statements get what they may do on the schemas (the work server's
    // main schema, then the organisation schemas) with the row policies of the per-user
    // tables.
    void finish_init(const std::string& main_schema,
                     const std::vector<std::string>& organisation_schemas);

  private:
    std::shared_ptr<PgPool> pool_;
};

// The schema of a scope: "s" SSS "_" YYYY.
std::string scope_schema(const std::string& system, const std::string& year);

// A script in SQLite's dialect (the server's own tables) as PostgreSQL runs it: integer
// keys become identity columns, integers 64-bit, blobs bytea.
std::string pg_ddl(std::string_view sqlite_script);

}  // namespace qzserver
