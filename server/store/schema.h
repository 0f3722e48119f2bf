// Tables of a work server: the shared ones the client reads and writes through remote SQL,
// the organisation tables of a (system, year) scope, and the server's private ones (qz_*),
// which remote SQL never reaches.
#pragma once

#include <string_view>

#include "server/store/database.h"

namespace qzserver {

extern const std::string_view work_schema;          // DIR/work.db
extern const std::string_view organisation_schema;  // DIR/scope-SSS-YYYY.db

// Indexes the schema gained after a store was made, added where missing: the friends a login
// or logout is told to are looked up by the friend's side.
void add_later_indexes(Database& db);

// Stored file ids are never given twice, so a registration or an offer that named a deleted
// file cannot come to name another one. A data folder made before that rule gets it here.
void keep_file_ids_unique(Database& db);

}  // namespace qzserver
