/*
 * Lays out bound values for libpq, runs statements row by row and turns the server's errors into
 * text. Params builds parallel arrays that point into the caller's binds, exec_rows sends them and
 * hands each row to a callback, and check picks the exception for a failed result. The connection
 * can take its next statement once the results are read to the end.
 */
#include "server/store/pg_connection.h"

namespace qzserver {

std::string identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        // A quote within the name is doubled: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

bool ok(const PGresult* r) {
    auto s = PQresultStatus(r);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

std::string message_of(PGconn* c, const PGresult* r) {
    std::string m = r ? PQresultErrorMessage(r) : "";
    if (m.empty()) m = PQerrorMessage(c);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    if (m.starts_with("ERROR:  ")) m.erase(0, 8);
    return m.empty() ? "database error" : m;
}

bool is_timeout(const PGresult* r) {
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return state && std::string_view(state) == "57014";  // query_canceled
}

PgConnection::Params::Params(const std::vector<Value>& binds, const std::vector<bool>& used,
                             bool typed) {
    // One bind with a statement that names :2 makes n 2, and i = 1 throws below.
    size_t n = std::max(binds.size(), used.size());
    types.assign(n, 0);
    // Sized before the loop: values keeps pointers into texts, which a later resize would leave
    // dangling.
    texts.resize(n);
    values.assign(n, nullptr);
    lengths.assign(n, 0);
    formats.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        if (i >= binds.size()) {
            throw DbError("no value for bind :" + std::to_string(i + 1));
        }
        // A value the statement does not name still needs a type.
        if (i >= used.size() || !used[i]) types[i] = 25;
        const Value& v = binds[i];
        if (typed && types[i] == 0 &&
            (std::holds_alternative<std::string>(v) || std::holds_alternative<std::monostate>(v)))
            types[i] = 25;
        if (auto x = std::get_if<int64_t>(&v)) {
            texts[i] = std::to_string(*x);
            values[i] = texts[i].c_str();
        } else if (auto s = std::get_if<std::string>(&v)) {
            values[i] = s->c_str();
        } else if (auto b = std::get_if<Blob>(&v)) {
            values[i] = b->bytes.data();
            // libpq reads lengths only for binary parameters; the bytes may hold zeros, so the
            // length must be given.
            lengths[i] = static_cast<int>(b->bytes.size());
            formats[i] = 1;
            if (types[i] == 0) types[i] = 17;
        }
    }
}

Result PgConnection::exec_rows(const std::string& sql, const std::vector<Value>& binds,
                               const std::vector<bool>& used, bool typed,
                               const std::function<void(const PGresult*)>& row) {
    Params p(binds, used, typed);
    if (!PQsendQueryParams(conn, sql.c_str(), p.count(), p.types.data(), p.values.data(),
                           p.lengths.data(), p.formats.data(), 0)) {
        // check marks a lost connection broken, so that the pool drops it.
        check(nullptr);
        throw DbError(message_of(conn, nullptr));
    }
    // libpq accepts this only between the send and the first PQgetResult.
    PQsetSingleRowMode(conn);
    Result last(nullptr, PQclear);
    bool failed = false;
    try {
        while (PGresult* raw = PQgetResult(conn)) {
            Result r(raw, PQclear);
            if (failed) continue;  // the first failure is the one told
            if (PQresultStatus(raw) == PGRES_SINGLE_TUPLE) {
                row(raw);
                continue;
            }
            // A query that gave rows ends with an empty PGRES_TUPLES_OK result, kept for its
            // columns and command status.
            failed = !ok(raw);
            last = std::move(r);
        }
    } catch (...) {
        // The reader stopped taking rows: the statement is cancelled and what it still sends
        // dropped, so that the connection can serve again.
        if (PGcancel* cancel = PQgetCancel(conn)) {
            char why[256];
            PQcancel(cancel, why, sizeof why);
            PQfreeCancel(cancel);
        }
        while (PGresult* rest = PQgetResult(conn)) PQclear(rest);
        throw;
    }
    // A failure may come after rows have already gone to the callback.
    check(last.get());
    return last;
}

}  // namespace qzserver
