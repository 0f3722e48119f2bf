/*
 * Runs one remote query through function slots of the host: the constructor prepares it, text and
 * number bind values and can be chained, and rows executes it and copies the result out. A failure
 * at any step clears ok_, after which later binds and rows do nothing.
 */
#include "statement.h"

#include "kit.h"

namespace qzkit {

Query::Query(const char* system, const char* year, const char* division, const char* sql) {
    auto prepare = slot<qz_prepare_fn>(QZ_SLOT_PREPARE);
    statement_ = prepare ? prepare(system, year, division, sql) : -1;
    ok_ = statement_ != -1;
}

Query& Query::text(int32_t position, const std::string& value) {
    auto bind = slot<qz_bind_text_fn>(QZ_SLOT_BIND_TEXT);
    if (ok_ && (!bind ||
                bind(statement_, position, value.data(), static_cast<int32_t>(value.size())) != 0))
        ok_ = false;
    return *this;
}

Query& Query::number(int32_t position, int32_t value) {
    auto bind = slot<qz_bind_int_fn>(QZ_SLOT_BIND_INT);
    if (ok_ && (!bind || bind(statement_, position, value) != 0)) ok_ = false;
    return *this;
}

Rows Query::rows() {
    Rows out;
    auto execute = slot<qz_execute_query_fn>(QZ_SLOT_EXECUTE_QUERY);
    auto dimensions = slot<qz_dimensions_fn>(QZ_SLOT_DIMENSIONS);
    auto cell = slot<qz_cell_text_fn>(QZ_SLOT_CELL_TEXT);
    auto length = slot<qz_cell_length_fn>(QZ_SLOT_CELL_LENGTH);
    auto release = slot<qz_release_fn>(QZ_SLOT_RELEASE);
    // Checked before executing, so no result is opened that could not be read and released.
    if (!ok_ || !execute || !dimensions || !cell || !length || !release) {
        // Clearing ok_ lets the caller tell a failure from a query that found no rows.
        ok_ = false;
        return out;
    }
    int32_t result = execute(statement_);
    if (result == -1) {
        ok_ = false;
        return out;
    }
    int32_t rows = 0, columns = 0;
    dimensions(result, &rows, &columns);
    for (int32_t r = 0; r < rows; ++r) {
        std::vector<std::string> row;
        for (int32_t c = 0; c < columns; ++c) {
            const char* t = cell(result, r, c);
            // A null cell becomes an empty string, so later columns keep their index.
            row.emplace_back(t ? std::string(t, static_cast<size_t>(length(result, r, c)))
                               : std::string());
        }
        out.push_back(std::move(row));
    }
    release(result);
    return out;
}

}  // namespace qzkit
