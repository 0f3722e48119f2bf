// Tables of a work server: the shared ones the client reads and writes through remote SQL,
// the organisation tables of a (system, year) scope, and the server's private ones (qz_*),
// which remote SQL never reaches.
#pragma once

#include <string_view>

namespace qzserver {

extern const std::string_view work_schema;          // DIR/work.db
extern const std::string_view organisation_schema;  // DIR/scope-SSS-YYYY.db

}  // namespace qzserver
