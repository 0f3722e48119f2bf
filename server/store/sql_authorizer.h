// What a client's SQL may touch. Clients reach the database only through statements they
// write themselves, so every statement runs under this policy:
//   - queries, the plain built-in functions on an allow-list and qz_nextval;
//   - no schema changes, attach or detach, pragmas or transaction control (the server
//     opens and ends transactions itself);
//   - nothing of the server's private tables (qz_*: accounts and password hashes, sessions,
//     notices, sequences) nor SQLite's own (sqlite_*, pragma_*);
//   - writes to the per-user tables for any logged-in user; writes to every other table
//     (server settings, modules, applications, divisions, organisation, stored files) for
//     administrators only.
// Rows are not checked: any logged-in user can read and change other users' rows of the
// per-user tables, which is what the protocol allows.
#pragma once

#include <optional>
#include <string>

#include "server/store/database.h"

namespace qzserver {

// Nothing when allowed; else the refusal text the client shows (GBK).
std::optional<std::string> check_sql_action(const SqlCaller& caller, const SqlAction& action);

SqlPolicy sql_policy(const SqlCaller& caller);

}  // namespace qzserver
