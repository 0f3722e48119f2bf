// The remote query requests: plain query and execution, list execution, record-set query,
// statement batch, prepared update and prepared query. Each runs the client's SQL after the
// compatibility pass (sql_compat.h) under the authorizer (sql_authorizer.h), on the database
// its scope names, and only for a connection that is logged in or attached.
//
// Bind kinds of a prepared statement: 0 null, 1 int32, 2 text, 3 bytes (a blob), 4 output,
// 5 eight bytes (a little-endian int64). An output parameter is filled by the statement's
// "returning ... into :N" clause: "insert into t(a) values (:1) returning id into :2" sends
// the new id back as the value of output :2. Outputs go back in the order of their numbers.
//
// A record-set query holds one or more statements separated by ";", each preceded by a path
// comment "--@ top/middle/name" (see split_recordset); every statement's result is sent and
// then placed by its path. A statement that fails sends its error text and the others go on.
//
// Array binding (several parameter rows), batches, list executions and begin ... end; blocks
// each run in one transaction: all of it or nothing.
//
// What a user's statements add to a store is bounded by the write room (write_room.h): past
// it, a statement that adds fails with its text, and the whole request with it.
#pragma once

#include <cstdint>
#include <optional>

#include "server/net/wire.h"
#include "server/store/scopes.h"
#include "server/store/sql_authorizer.h"

namespace qzserver {

class RemoteSql {
  public:
    static constexpr uint32_t max_request_frame = 2 * 1024 * 1024;  // the client's buffer

    // room: what users' statements may add to the stores; none: no bound of its own.
    explicit RemoteSql(Scopes& scopes, WriteRoom* room = nullptr) : scopes_(scopes), room_(room) {}

    static bool handles(int32_t code);
    // Serves the request whose code was just read from in. caller is empty for a connection
    // that may not run SQL: it gets a refusal and is closed. False when the connection is
    // to be closed.
    // max_trans: the largest streamed reply frame the client holds a buffer for.
    bool serve(int32_t code, FrameReader& in, int socket, const std::optional<SqlCaller>& caller,
               uint32_t max_trans);

  private:
    Scopes& scopes_;
    WriteRoom* room_;
};

}  // namespace qzserver
