// The dialect the client speaks, turned into statements SQLite runs. The pass is small on
// purpose: it changes only what it names below and leaves everything else to SQLite (and to
// the authorizer, which sees every statement whatever this pass made of it).
//
//   SEQ_NAME.nextval           -> qz_nextval('SEQ_NAME')     (a sequence of qz_sequence)
//   ... from dual              -> ...                        (SQLite selects without FROM)
//   begin s1; s2; ... end;     -> s1, s2, ...                (run in one transaction)
//   ... returning c1, c2 into :3, :4
//                              -> ... returning c1, c2       (c1 fills output :3, c2 fills :4)
//
// Bind markers ":1", ":2", ... stay as they are: the database binds them by their number.
// String literals, quoted names and comments are never changed.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qzserver {

class SqlTextError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct CompatStatement {
    std::string sql;
    // The 1-based bind numbers that "returning ... into" fills, in the order of the
    // returned columns; empty without such a clause.
    std::vector<int> outputs;
};

struct CompatText {
    std::vector<CompatStatement> statements;  // at least one
    bool block = false;                       // came as begin ... end;
};

// Throws SqlTextError for text that is empty, unterminated (a quote or comment left open),
// holds several statements outside a begin ... end block, or a block that is malformed.
CompatText compat_sql(std::string_view text);

// A record-set request: statements separated by ";", each optionally preceded by a line
// comment "--@ top/middle/name" giving its path from the top-level node down to the
// result's own name. A statement without one is a top-level result named by its 1-based
// position ("1", "2", ...).
struct PlacedStatement {
    std::vector<std::string> path;  // top-level name first, own name last
    std::string sql;                // still in the client's dialect
};
std::vector<PlacedStatement> split_recordset(std::string_view text);

// A statement with markers ":N" and "?N" written as "$N", the way a database server binds
// by number; the text is otherwise unchanged. used[N-1] tells whether N appears.
struct NumberedText {
    std::string sql;
    std::vector<bool> used;
};
// Throws SqlTextError for any other marker, and for an unterminated quote or comment.
NumberedText dollar_markers(std::string_view sql);

}  // namespace qzserver
