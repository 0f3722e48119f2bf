#include "wsclient/query.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>

#include "platform/prompts.h"
#include "platform/text.h"
#include "wsclient/config_store.h"
#include "wsclient/connection.h"
#include "wsclient/messages.h"
#include "wsclient/session.h"

namespace wsclient {
namespace {

[[noreturn]] void bad_index() {
    throw QZException(err_bad_index);
}
[[noreturn]] void bad_reply() {
    throw QZException(-1, "IMsgBase err");
}

// A flat request, sized exactly, refused before anything is opened or sent when it would
// not fit the buffer.
class FlatRequest {
  public:
    explicit FlatRequest(size_t size) {
        if (size > query_buffer_size)
            throw QZException(err_sql, platform::gbk("SQL 请求超过 2 MB 的缓冲区，未发送"));
        bytes_.resize(size);
    }
    FlatRequest& i32(int32_t v) { return pos_ += put_int32(bytes_.data() + pos_, v), *this; }
    FlatRequest& i16(int16_t v) { return pos_ += put_int16(bytes_.data() + pos_, v), *this; }
    FlatRequest& str(std::string_view s) {
        return pos_ += put_string(bytes_.data() + pos_, s), *this;
    }
    void send(int socket) const {
        send_frame(socket, bytes_.data(), static_cast<uint32_t>(bytes_.size()));
    }

  private:
    std::vector<uint8_t> bytes_;
    size_t pos_ = 0;
};

size_t wire_size(std::string_view s) {
    return 4 + s.size();
}

// Receives reply frames into one buffer of query_buffer_size.
class ReplyBuffer {
  public:
    ReplyBuffer() : buffer_(std::make_unique<uint8_t[]>(query_buffer_size)) {}
    // The next frame's body; application error 2 when none arrives or it is too long.
    std::span<const uint8_t> next(int socket) {
        int n = recv_frame(socket, buffer_.get(), static_cast<uint32_t>(query_buffer_size));
        if (n <= 0) throw QZException(err_connection_broken);
        return {buffer_.get(), static_cast<size_t>(n)};
    }

  private:
    std::unique_ptr<uint8_t[]> buffer_;
};

FlatRequest plain_request(int32_t code, std::string_view scope, std::string_view division,
                          std::string_view sql) {
    FlatRequest r(4 + wire_size(division) + wire_size(scope) + wire_size(sql) + 2);
    r.i32(code).str(division).str(scope).str(sql).i16(0);
    return r;
}

// Converts a stream that ended in the peer's abort marker into a broken connection.
template <class F>
auto on_stream(F&& f) {
    try {
        return f();
    } catch (const StreamAborted&) {
        throw QZException(err_connection_broken);
    }
}

Statement& statement(int32_t handle) {
    Statement* s = query_tables().statements.find(handle);
    if (!s) bad_index();
    return *s;
}

Batch& batch(int32_t handle) {
    Batch* b = query_tables().batches.find(handle);
    if (!b) bad_index();
    return *b;
}

StatementBody& batch_statement(int32_t handle, int32_t index) {
    Batch& b = batch(handle);
    if (index < 0 || static_cast<size_t>(index) >= b.statements.size()) bad_index();
    return b.statements[static_cast<size_t>(index)];
}

}  // namespace

std::string join_scope(std::string_view system, std::string_view year) {
    std::string s(system);
    s += ':';
    s += year;
    return s;
}

// Result sets.

void ResultSet::add_chunk(BodyReader& chunk) {
    if (header_pending) {
        int16_t n = chunk.int16();
        if (n < 0) bad_reply();
        std::vector<uint8_t> types;
        std::vector<std::string> names;
        for (int16_t i = 0; i < n; ++i) {
            types.push_back(chunk.byte());
            names.push_back(chunk.string());
        }
        columns = n;
        column_types = std::move(types);
        column_names = std::move(names);
        header_pending = false;
    }
    while (chunk.remaining() > 0) cells.push_back(chunk.string());
    if (columns != 0) {
        size_t r = cells.size() / static_cast<size_t>(columns);
        if (r > static_cast<size_t>(INT32_MAX)) bad_reply();
        rows = static_cast<int32_t>(r);
    }
}

const std::string& ResultSet::cell(int32_t row, int32_t column) const {
    if (row < 0 || column < 0 || row >= rows || column >= columns) bad_index();
    size_t at =
        static_cast<size_t>(row) * static_cast<size_t>(columns) + static_cast<size_t>(column);
    if (at >= cells.size()) bad_index();
    return cells[at];
}

RecordSet::~RecordSet() {
    for (const auto& [name, node] : nodes)
        if (node.kind == 1 && node.result != -1) query_tables().results.release(node.result);
}

// Bound values.

BindValue BindValue::of_int(int32_t v) {
    BindValue b;
    b.kind = integer;
    b.number = v;
    return b;
}

BindValue BindValue::of_text(const char* p, int32_t length) {
    if (length < 0) bad_index();
    if (!p && length > 0) throw QZException(err_null_pointer);
    BindValue b;
    b.kind = text;
    if (length > 0) b.copy.assign(p, static_cast<size_t>(length));
    return b;
}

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

void StatementBody::bind(int32_t position, BindValue value) {
    // Beyond the int16 count the statement could never be sent; refusing here also keeps a
    // stray position from growing the row by gigabytes.
    if (position < 0 || position >= max_parameters) bad_index();
    auto& row = rows.back();
    if (static_cast<size_t>(position) >= row.size()) row.resize(static_cast<size_t>(position) + 1);
    row[static_cast<size_t>(position)] = std::move(value);
}

void StatementBody::add_row() {
    rows.emplace_back();
    ++row_count;
}

bool StatementBody::has_output() const {
    for (const auto& row : rows)
        for (const auto& v : row)
            if (v && v->kind == BindValue::output) return true;
    return false;
}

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
    out.write_int16(static_cast<int16_t>(rows.front().size()));
    for (const auto& row : rows) {
        for (const auto& v : row) {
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

// Tables.

QueryTables& query_tables() {
    static QueryTables tables;
    return tables;
}

void reset_query_tables() {
    QueryTables& t = query_tables();
    t.batches.clear();
    t.statements.clear();
    t.recordsets.clear();  // before the results its nodes release
    t.results.clear();
}

ResultSet& result_set(int32_t handle) {
    ResultSet* r = query_tables().results.find(handle);
    if (!r) bad_index();
    return *r;
}

RecordSet& record_set(int32_t handle) {
    RecordSet* r = query_tables().recordsets.find(handle);
    if (!r) bad_index();
    return *r;
}

[[noreturn]] void throw_unexpected_reply(int32_t code, BodyReader& rest) {
    rest.int32();  // the server's own error code, not shown
    std::string message = rest.string();
    char head[16];
    std::snprintf(head, sizeof head, "0x%x:", static_cast<unsigned>(code));
    throw QZException(err_unknown, head + message);
}

// Plain query and execution.

bool read_query_frame(ResultSet& into, const uint8_t* body, size_t length) {
    BodyReader r(body, length);
    int32_t code = r.int32();
    switch (code) {
        case msg::result_chunk:
            into.add_chunk(r);
            return false;
        case msg::last_result_chunk:
            into.add_chunk(r);
            return true;
        case msg::query_failed:
            throw QZException(err_sql, r.string());
        default:
            throw_unexpected_reply(code, r);
    }
}

int32_t query(std::string_view scope, std::string_view division, std::string_view sql) {
    FlatRequest request = plain_request(msg::query, scope, division, sql);
    auto connection = attached_connection();
    RequestLock lock(*connection);
    platform::BusyCursor busy;
    ReplyBuffer buffer;
    request.send(connection->socket_of());
    auto result = std::make_unique<ResultSet>();
    for (;;) {
        auto body = buffer.next(connection->socket_of());
        if (read_query_frame(*result, body.data(), body.size())) break;
    }
    return query_tables().results.insert(std::move(result));
}

void execute(std::string_view scope, std::string_view division, std::string_view sql) {
    FlatRequest request = plain_request(msg::execute, scope, division, sql);
    auto connection = attached_connection();
    RequestLock lock(*connection);
    platform::BusyCursor busy;
    ReplyBuffer buffer;
    request.send(connection->socket_of());
    auto body = buffer.next(connection->socket_of());
    BodyReader r(body.data(), body.size());
    int32_t code = r.int32();
    if (code == msg::executed) return;
    if (code == msg::query_failed) throw QZException(err_sql, r.string());
    throw_unexpected_reply(code, r);
}

// Record sets.

RecordSetReader::~RecordSetReader() {
    release_unplaced();
}

void RecordSetReader::release_unplaced() {
    if (unplaced_ != -1) query_tables().results.release(std::exchange(unplaced_, -1));
}

void RecordSetReader::place(BodyReader& r) {
    int16_t n = r.int16();
    if (n < 1) bad_reply();
    std::vector<std::string> path;
    for (int16_t i = 0; i < n; ++i) path.push_back(r.string());
    // A node below itself would make the tree a loop that every walk follows for ever: a
    // name twice in one path, or hung below a node that is already below it, is refused.
    for (size_t i = 0; i < path.size(); ++i)
        if (std::find(path.begin() + static_cast<std::ptrdiff_t>(i) + 1, path.end(), path[i]) !=
            path.end())
            bad_reply();
    auto& nodes = target_.nodes;
    auto below = [&](const std::string& from, const std::string& wanted) {
        std::vector<const std::string*> todo{&from};
        std::set<std::string> seen;
        while (!todo.empty()) {
            const std::string& name = *todo.back();
            todo.pop_back();
            if (name == wanted) return true;
            auto it = nodes.find(name);
            if (it == nodes.end() || !seen.insert(name).second) continue;
            for (const auto& c : it->second.children) todo.push_back(&c);
        }
        return false;
    };
    auto add_child = [&](const std::string& parent, const std::string& child) {
        if (below(child, parent)) bad_reply();
        auto& children = nodes[parent].children;
        if (std::find(children.begin(), children.end(), child) == children.end())
            children.push_back(child);
    };
    // Group nodes from the top down; each new one hangs under the one above it.
    for (size_t i = path.size() - 1; i >= 1; --i) {
        if (nodes.count(path[i])) continue;
        nodes[path[i]] = RecordNode{0, -1, {}};
        if (i + 1 < path.size()) add_child(path[i + 1], path[i]);
    }
    RecordNode& leaf = nodes[path[0]];
    if (leaf.kind == 1 && leaf.result != -1 && leaf.result != unplaced_)
        query_tables().results.release(leaf.result);
    leaf.kind = 1;
    leaf.result = std::exchange(unplaced_, -1);
    if (path.size() > 1) add_child(path[1], path[0]);
}

bool RecordSetReader::frame(const uint8_t* body, size_t length) {
    BodyReader r(body, length);
    int32_t code = r.int32();
    switch (code) {
        case msg::result_chunk:
        case msg::last_result_chunk:
            release_unplaced();
            if (!current_) current_ = std::make_unique<ResultSet>();
            current_->add_chunk(r);
            if (code == msg::last_result_chunk)
                unplaced_ = query_tables().results.insert(std::move(current_));
            return true;
        case msg::recordset_path:
            place(r);
            return true;
        case msg::query_failed: {
            release_unplaced();
            current_.reset();
            std::string text = r.string();
            errors_ += (errors_.size() % 400 + text.size() < 401) ? '\t' : '\n';
            errors_ += text;
            return true;
        }
        case msg::recordset_query:
            return false;
        default:
            throw_unexpected_reply(code, r);
    }
}

int32_t recordset_query(std::string_view scope, std::string_view sql) {
    FlatRequest request(4 + wire_size(scope) + wire_size(sql) + 2);
    request.i32(msg::recordset_query).str(scope).str(sql).i16(0);
    // Registered first, so that the handle exists while the results arrive.
    int32_t handle = query_tables().recordsets.insert(std::make_unique<RecordSet>());
    std::string errors;
    try {
        auto connection = attached_connection();
        RequestLock lock(*connection);
        platform::BusyCursor busy;
        ReplyBuffer buffer;
        request.send(connection->socket_of());
        RecordSetReader reader(record_set(handle));
        for (;;) {
            auto body = buffer.next(connection->socket_of());
            if (!reader.frame(body.data(), body.size())) break;
        }
        errors = reader.errors();
    } catch (const QZException&) {
        query_tables().recordsets.release(handle);
        throw;
    }
    if (!errors.empty()) {
        platform::MessageBox box;
        box.text = errors;
        box.caption = platform::gbk("错误");
        box.icon = platform::Icon::error;
        platform::prompts().message_box(box);
    }
    return handle;
}

// List execution.

void execute_list(std::string_view scope, std::span<const std::string_view> texts) {
    if (texts.empty()) return;
    FlatRequest head(4 + wire_size(scope) + 4);
    if (texts.size() > static_cast<size_t>(INT32_MAX)) bad_index();
    head.i32(msg::execute_list).str(scope).i32(static_cast<int32_t>(texts.size()));
    for (std::string_view t : texts)
        if (wire_size(t) > query_buffer_size)
            throw QZException(err_sql, platform::gbk("SQL 语句超过 2 MB 的缓冲区，未发送"));

    auto connection = attached_connection();
    RequestLock lock(*connection);
    platform::BusyCursor busy;
    int socket = connection->socket_of();
    head.send(socket);
    auto buffer = std::make_unique<uint8_t[]>(query_buffer_size);
    size_t used = 0;
    for (std::string_view t : texts) {
        if (used + wire_size(t) > query_buffer_size) {
            send_frame(socket, buffer.get(), static_cast<uint32_t>(used));
            used = 0;
        }
        used += put_string(buffer.get() + used, t);
    }
    if (used > 0) send_frame(socket, buffer.get(), static_cast<uint32_t>(used));

    int n = recv_frame(socket, buffer.get(), static_cast<uint32_t>(query_buffer_size));
    if (n <= 0) throw ListExecutionError(err_connection_broken, "Connection was broken!");
    BodyReader r(buffer.get(), static_cast<size_t>(n));
    if (r.int32() == msg::executed) return;
    throw ListExecutionError(err_sql, r.string());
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
        for (int16_t i = 0; i < columns; ++i) r.cells.push_back(in.read_string());
        ++r.rows;
    }
    return r;
}

std::vector<std::string> read_output_values(FrameStream& in) {
    int32_t n = in.read_int32();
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
    std::unique_ptr<Statement> s = query_tables().statements.take(handle);
    if (!s) bad_index();
    const StatementBody& body = s->body;
    if (run == Run::query && (body.row_count != 1 || body.has_output()))
        throw QZException(err_unsupported);
    if (run == Run::update && body.row_count > 1 && body.has_output())
        throw QZException(err_unsupported);
    body.check();

    int32_t code = run == Run::query ? msg::prepared_query : msg::prepared_query_out;
    FrameStream stream(given->socket_of(), capacity);
    return on_stream([&]() -> int32_t {
        stream.write_int32(code);
        stream.flush();
        stream.write_string(s->division);
        stream.write_string(s->scope);
        body.write(stream);
        stream.flush();
        if (stream.read_int32() != code) throw QZException(err_sql, stream.read_string());
        if (run == Run::query)
            return query_tables().results.insert(
                std::make_unique<ResultSet>(read_prepared_rows(stream)));
        std::vector<std::string> values = read_output_values(stream);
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

// Batches.

int32_t batch_create(std::string_view scope, std::string_view division) {
    auto b = std::make_unique<Batch>();
    b->scope = scope;
    b->division = division;
    return query_tables().batches.insert(std::move(b));
}

void batch_release(int32_t handle) {
    query_tables().batches.release(handle);
}

int32_t batch_add(int32_t handle, std::string_view sql) {
    std::lock_guard g(query_tables().batches.mutex());
    Batch& b = batch(handle);
    if (b.statements.size() >= static_cast<size_t>(INT32_MAX)) bad_index();
    b.statements.emplace_back(std::string(sql));
    return static_cast<int32_t>(b.statements.size() - 1);
}

void batch_add_row(int32_t handle, int32_t index) {
    std::lock_guard g(query_tables().batches.mutex());
    batch_statement(handle, index).add_row();
}

void batch_bind(int32_t handle, int32_t index, int32_t position, BindValue value) {
    std::lock_guard g(query_tables().batches.mutex());
    batch_statement(handle, index).bind(position, std::move(value));
}

void batch_execute(int32_t handle) {
    {
        std::lock_guard g(query_tables().batches.mutex());
        for (const auto& body : batch(handle).statements) body.check();
    }
    auto connection = attached_connection();
    RequestLock connection_lock(*connection);
    std::lock_guard table_lock(query_tables().batches.mutex());
    const Batch& b = batch(handle);
    if (b.statements.size() > static_cast<size_t>(INT32_MAX)) bad_index();
    for (const auto& body : b.statements) body.check();
    FrameStream stream(connection->socket_of(), max_trans_bytes());
    on_stream([&] {
        stream.write_int32(msg::statement_batch);
        stream.flush();
        stream.write_string(b.division);
        stream.write_string(b.scope);
        stream.write_int32(static_cast<int32_t>(b.statements.size()));
        for (const auto& body : b.statements) body.write(stream);
        stream.flush();
        if (stream.read_int32() == -1) throw QZException(err_sql, stream.read_string());
    });
}

}  // namespace wsclient
