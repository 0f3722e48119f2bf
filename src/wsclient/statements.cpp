/*
 * Builds SQL statements with bound values, runs them over a work connection and turns the replies
 * into result sets. A statement lives in a shared table under the handle that prepare returns;
 * bind and add_row fill it there under the table's mutex. Execution takes it out of the table,
 * checks that its rows are complete, sends it and reads the reply, so a handle serves for one run.
 * Result rows, and output values if there are some, go into a second table, whose handle the
 * caller gets.
 */
#include "wsclient/query.h"

#include "wsclient/config_store.h"
#include "wsclient/connection.h"
#include "wsclient/messages.h"
#include "wsclient/session.h"
#include "wsclient/sql_request.h"

namespace wsclient {
namespace {

// The reference points into the shared table, so callers hold the table's mutex for as long as
// they use it.
Statement& statement(int32_t handle) {
    return known(query_tables().statements, handle);
}

}  // namespace

// Bound values.

BindValue BindValue::of_int(int32_t v) {
    BindValue b;
    b.kind = integer;
    b.number = v;
    return b;
}

// Copies the text, so the caller's buffer may go once this returns. A null pointer is accepted
// only with length 0 and gives an empty text, not a null value.
BindValue BindValue::of_text(const char* p, int32_t length) {
    if (length < 0) bad_index();
    if (!p && length > 0) throw QZException(err_null_pointer);
    BindValue b;
    b.kind = text;
    if (length > 0) b.copy.assign(p, static_cast<size_t>(length));
    return b;
}

// Keeps only the pointer, unlike of_text: the caller's buffer must stay alive and unchanged until
// the statement has been executed, since write reads it then.
BindValue BindValue::of_bytes(const void* p, int32_t length) {
    if (length < 0) bad_index();
    if (!p && length > 0) throw QZException(err_null_pointer);
    BindValue b;
    b.kind = bytes;
    b.data = p;
    b.length = length;
    return b;
}

BindValue BindValue::of_output(int32_t size) {
    BindValue b;
    b.kind = output;
    b.number = size;
    return b;
}

BindValue BindValue::of_pair(uint32_t low, uint32_t high) {
    BindValue b;
    b.kind = pair;
    b.low = low;
    b.high = high;
    return b;
}

// Binds into the newest row only; earlier rows can't be reached again after add_row. Binding a
// position twice keeps the later value.
void StatementBody::bind(int32_t position, BindValue value) {
    // Beyond the int16 count the statement could never be sent; refusing here also keeps a
    // stray position from growing the row by gigabytes.
    if (position < 0 || position >= max_parameters) bad_index();
    auto& row = rows.back();
    // Positions may come in any order. Binding position 2 of an empty row makes three slots, with
    // 0 and 1 empty until bound; check refuses the statement if they stay so.
    if (static_cast<size_t>(position) >= row.size()) row.resize(static_cast<size_t>(position) + 1);
    row[static_cast<size_t>(position)] = std::move(value);
}

void StatementBody::add_row() {
    rows.emplace_back();
    ++row_count;
}

// Runs before check, so it has to step over slots that are still empty.
bool StatementBody::has_output() const {
    for (const auto& row : rows)
        for (const auto& v : row)
            if (v && v->kind == BindValue::output) return true;
    return false;
}

// Must pass before write, which dereferences each slot untested and sends only the first row's
// width for all of them.
void StatementBody::check() const {
    size_t count = rows.front().size();
    if (static_cast<size_t>(row_count) != rows.size()) bad_index();
    for (const auto& row : rows) {
        if (row.size() != count) bad_index();
        for (const auto& v : row)
            if (!v) bad_index();
    }
}

void StatementBody::write(FrameStream& out) const {
    out.write_string(sql);
    out.write_int32(row_count);
    // The cast can't truncate, because bind keeps positions below max_parameters.
    out.write_int16(static_cast<int16_t>(rows.front().size()));
    for (const auto& row : rows) {
        for (const auto& v : row) {
            // The kind byte tells the receiver what follows; a null value is that byte alone.
            out.write_byte(v->kind);
            switch (v->kind) {
                case BindValue::null:
                    break;
                case BindValue::integer:
                    out.write_int32(v->number);
                    break;
                case BindValue::text:
                    out.write_string(v->copy);
                    break;
                case BindValue::bytes:
                    out.write_blob(v->data, static_cast<size_t>(v->length));
                    break;
                case BindValue::output:
                    out.write_int32(v->number);
                    break;
                case BindValue::pair: {
                    // Two little-endian halves, low first, as they sit in memory.
                    uint8_t raw[8];
                    // Shifting makes the byte order independent of the host: a low half of
                    // 0x11223344 goes out as 44 33 22 11.
                    for (int i = 0; i < 4; ++i) {
                        raw[i] = static_cast<uint8_t>(v->low >> (8 * i));
                        raw[4 + i] = static_cast<uint8_t>(v->high >> (8 * i));
                    }
                    out.write_raw8(raw);
                    break;
                }
            }
        }
    }
}

// Prepared statements.

int32_t prepare(std::string_view scope, std::string_view division, std::string_view sql) {
    auto s = std::make_unique<Statement>();
    s->scope = scope;
    s->division = division.empty() ? no_division : division;
    s->body.sql = sql;
    return query_tables().statements.insert(std::move(s));
}

void add_row(int32_t handle) {
    std::lock_guard g(query_tables().statements.mutex());
    statement(handle).body.add_row();
}

void bind(int32_t handle, int32_t position, BindValue value) {
    std::lock_guard g(query_tables().statements.mutex());
    statement(handle).body.bind(position, std::move(value));
}

// Reads the column count, a type and name for each column, then the rows. A nonzero byte announces
// each row and a zero byte ends them.
ResultSet read_prepared_rows(FrameStream& in) {
    ResultSet r;
    int16_t columns = in.read_int16();
    if (columns < 0) bad_reply();
    r.columns = columns;
    for (int16_t i = 0; i < columns; ++i) {
        r.column_types.push_back(in.read_byte());
        r.column_names.push_back(in.read_string());
    }
    r.header_pending = false;
    while (in.read_byte() != 0) {
        if (r.rows == INT32_MAX) bad_reply();
        // Cells lie row after row in one flat list: with 3 columns, row 2, column 1 (from zero) is
        // cell 7.
        for (int16_t i = 0; i < columns; ++i) r.cells.push_back(in.read_string());
        ++r.rows;
    }
    return r;
}

std::vector<std::string> read_output_values(FrameStream& in) {
    int32_t n = in.read_int32();
    // Bounding the count here also lets run_statement narrow it to int16.
    if (n < 0 || n > max_parameters) bad_reply();
    std::vector<std::string> values;
    for (int32_t i = 0; i < n; ++i) values.push_back(in.read_string());
    return values;
}

namespace {

enum class Run { query, update };

int32_t run_statement(int32_t handle, WorkConnection* given, Run run, int32_t capacity) {
    // An unknown statement needs no connection to fail.
    if (!query_tables().statements.find(handle)) bad_index();
    // Declared before the locks so that it is destroyed after them: connection_lock may refer to
    // this very connection.
    std::unique_ptr<WorkConnection> own;
    try {
        if (!given) {
            own = attached_connection();
            given = own.get();
        }
    } catch (const QZException&) {
        query_tables().statements.release(handle);  // consumed all the same
        throw;
    }
    RequestLock connection_lock(*given);
    std::lock_guard table_lock(query_tables().statements.mutex());
    // From here the handle is spent, even if a check below or the exchange fails; another try
    // needs a new prepare.
    std::unique_ptr<Statement> s = query_tables().statements.take(handle);
    // Another thread may have taken the statement between the first lookup and this lock.
    if (!s) bad_index();
    const StatementBody& body = s->body;
    // A query takes exactly one row of values and no outputs. An update may have several rows or
    // outputs, but not both.
    if (run == Run::query && (body.row_count != 1 || body.has_output()))
        throw QZException(err_unsupported);
    if (run == Run::update && body.row_count > 1 && body.has_output())
        throw QZException(err_unsupported);
    body.check();

    int32_t code = run == Run::query ? msg::prepared_query : msg::prepared_query_out;
    FrameStream stream(given->socket_of(), capacity);
    return abort_as_broken([&]() -> int32_t {
        stream.write_int32(code);
        stream.flush();
        stream.write_string(s->division);
        stream.write_string(s->scope);
        body.write(stream);
        stream.flush();
        stream.expect_whole_reply();
        // The server repeats the request code on success; with another code, the string that
        // follows is the error text.
        if (stream.read_int32() != code) throw QZException(err_sql, stream.read_string());
        if (run == Run::query)
            return query_tables().results.insert(
                std::make_unique<ResultSet>(read_prepared_rows(stream)));
        std::vector<std::string> values = read_output_values(stream);
        // An update without output values gives 0 rather than a result handle. Otherwise the
        // values become a single row, one column each, without column names or types.
        if (values.empty()) return 0;
        auto r = std::make_unique<ResultSet>();
        r->columns = static_cast<int16_t>(values.size());
        r->rows = 1;
        r->header_pending = false;
        r->cells = std::move(values);
        return query_tables().results.insert(std::move(r));
    });
}

}  // namespace

int32_t execute_query(int32_t handle, WorkConnection* connection) {
    return run_statement(handle, connection, Run::query, max_trans_bytes());
}

int32_t execute_query(int32_t handle, WorkConnection* connection, int32_t frame_capacity) {
    return run_statement(handle, connection, Run::query, frame_capacity);
}

int32_t execute_update(int32_t handle, WorkConnection* connection) {
    return run_statement(handle, connection, Run::update, max_trans_bytes());
}

}  // namespace wsclient
