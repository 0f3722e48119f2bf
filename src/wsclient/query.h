// Remote SQL: the server's database reached by SQL text with ":1"-style markers, results held
// in memory as text cells, and the handle tables through which callers and modules keep
// results, record sets, statements and batches.
//
// Every call names its scope as "system:year" and a division code; see join_scope. These are
// the throwing forms; the service table wraps them with the display rule.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/handles.h"

namespace wsclient {

class WorkConnection;

// Flat requests are built in, and their replies received into, one buffer of this size.
constexpr size_t query_buffer_size = 2 * 1024 * 1024;

// The division used when a caller names none.
inline constexpr std::string_view no_division = "000000";

// "system:year", the form the scope travels in.
std::string join_scope(std::string_view system, std::string_view year);

// One query result: cells row by row, all kept as the server's byte strings.
struct ResultSet {
    std::vector<std::string> cells;
    std::vector<uint8_t> column_types;
    std::vector<std::string> column_names;
    int32_t rows = 0;
    int16_t columns = 0;
    bool header_pending = true;

    // Appends one result chunk (the body after its code). The first chunk starts with the
    // column descriptions. Bounds-checked: a cut or hostile chunk throws -1 "IMsgBase err".
    void add_chunk(BodyReader& chunk);
    // Cell (row, column); application error 20 outside the result.
    const std::string& cell(int32_t row, int32_t column) const;
};

struct RecordNode {
    int32_t kind = 0;     // 0 group, 1 result
    int32_t result = -1;  // result-set handle when kind is 1
    std::vector<std::string> children;
};

// Named results placed in a tree; owns the result sets of its result nodes and releases them
// from the result-set table when destroyed.
struct RecordSet {
    RecordSet() = default;
    RecordSet(const RecordSet&) = delete;
    RecordSet& operator=(const RecordSet&) = delete;
    ~RecordSet();
    std::map<std::string, RecordNode> nodes;
};

// One bound parameter, in its wire kind.
struct BindValue {
    enum Kind : uint8_t { null = 0, integer = 1, text = 2, bytes = 3, output = 4, pair = 5 };
    Kind kind = null;
    int32_t number = 0;          // integer value or output size
    std::string copy;            // text, copied at bind time
    const void* data = nullptr;  // bytes, read when the statement runs
    int32_t length = 0;
    uint32_t low = 0, high = 0;  // pair

    static BindValue of_null() { return {}; }
    static BindValue of_int(int32_t v);
    // A null pointer with a non-zero length is application error 23; a negative length 20.
    static BindValue of_text(const char* p, int32_t length);
    static BindValue of_bytes(const void* p, int32_t length);
    static BindValue of_output(int32_t size);
    static BindValue of_pair(uint32_t low, uint32_t high);
};

// Parameter positions travel as an int16 count, so a statement has at most this many.
constexpr int32_t max_parameters = 32767;

struct StatementBody {
    explicit StatementBody(std::string text = {}) : sql(std::move(text)), rows(1) {}
    std::string sql;
    int32_t row_count = 1;
    // One row per run of the statement; an empty slot is a parameter not bound yet.
    std::vector<std::vector<std::optional<BindValue>>> rows;

    // Binds into the last row, growing it; application error 20 for a position that is
    // negative or beyond max_parameters.
    void bind(int32_t position, BindValue value);
    void add_row();
    bool has_output() const;
    // Every row as long as the first and fully bound; application error 20 otherwise.
    void check() const;
    // The serialised form; call check() first.
    void write(FrameStream& out) const;
};

struct Statement {
    std::string scope;
    std::string division;
    StatementBody body;
};

struct Batch {
    std::string scope;
    std::string division;
    std::vector<StatementBody> statements;
};

// The four handle tables, made on first use and living until reset_query_tables().
struct QueryTables {
    HandleTable<ResultSet> results;
    HandleTable<RecordSet> recordsets;
    // Its lock is also held over every prepared execution, after the connection's lock.
    HandleTable<Statement> statements;
    // Its lock is held over a batch's whole exchange, after the connection's lock.
    HandleTable<Batch> batches;
};
QueryTables& query_tables();
// Empties every table (shutdown, tests).
void reset_query_tables();

// Application error 20 when the handle is unknown.
ResultSet& result_set(int32_t handle);
RecordSet& record_set(int32_t handle);

// Plain query and execution, each on a new attached connection. A request that does not fit
// the buffer is refused (application error 18) before anything is sent.
int32_t query(std::string_view scope, std::string_view division, std::string_view sql);
void execute(std::string_view scope, std::string_view division, std::string_view sql);

// Several named results in one request. Errors of single parts are collected and shown in
// one box at the end; the handle is returned even then.
int32_t recordset_query(std::string_view scope, std::string_view sql);

// The failure of a list execution: the server's text (code 18) or "Connection was broken!"
// (code 2). Shown under the caption "错误" by the service.
struct ListExecutionError : QZException {
    using QZException::QZException;
};
// Nothing is sent for an empty list.
void execute_list(std::string_view scope, std::span<const std::string_view> texts);

// Prepared statements. An empty division becomes no_division.
int32_t prepare(std::string_view scope, std::string_view division, std::string_view sql);
void add_row(int32_t statement);
void bind(int32_t statement, int32_t position, BindValue value);
// Both consume the statement, whatever the outcome; connection null means a new attached
// one. execute_update returns 0, or a one-row result of the output values.
int32_t execute_query(int32_t statement, WorkConnection* connection);
// The same through a stream of frame_capacity bytes instead of "maxtransbyte": for the
// settings load at login, which runs before the client knows the server's value.
int32_t execute_query(int32_t statement, WorkConnection* connection, int32_t frame_capacity);
int32_t execute_update(int32_t statement, WorkConnection* connection);

// Batches: statements addressed by index, all sent in one request.
int32_t batch_create(std::string_view scope, std::string_view division);
void batch_execute(int32_t batch);
void batch_release(int32_t batch);
int32_t batch_add(int32_t batch, std::string_view sql);
void batch_add_row(int32_t batch, int32_t index);
void batch_bind(int32_t batch, int32_t index, int32_t position, BindValue value);

// Reply decoders, separate from the sockets so that tests and fuzzers reach them.
// The body after a 0x10004/0x10005/0x10009/0x1FFFF/0x10008 code, one frame at a time.
class RecordSetReader {
  public:
    explicit RecordSetReader(RecordSet& target) : target_(target) {}
    ~RecordSetReader();
    RecordSetReader(const RecordSetReader&) = delete;
    RecordSetReader& operator=(const RecordSetReader&) = delete;
    // One reply frame; false once the reply has ended. Throws QZException.
    bool frame(const uint8_t* body, size_t length);
    // Texts of the parts that failed, joined as the error box shows them.
    const std::string& errors() const { return errors_; }

  private:
    void release_unplaced();
    void place(BodyReader& r);
    RecordSet& target_;
    std::unique_ptr<ResultSet> current_;
    int32_t unplaced_ = -1;
    std::string errors_;
};

// The rows of a 0x1000F reply, after its code.
ResultSet read_prepared_rows(FrameStream& in);
// The output values of a 0x1000E reply, after its code.
std::vector<std::string> read_output_values(FrameStream& in);
// The reply of a plain query (0x10004 chunks up to 0x10005) as frame bodies arrive; true once
// the last chunk is in.
bool read_query_frame(ResultSet& into, const uint8_t* body, size_t length);

// Application error 1 with "0x<code>:<message>", from the body after an unexpected code.
[[noreturn]] void throw_unexpected_reply(int32_t code, BodyReader& rest);

}  // namespace wsclient
