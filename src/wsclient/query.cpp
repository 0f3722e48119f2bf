/*
 * Runs plain queries, single statements and statement lists on the server, and keeps query results
 * in memory behind integer handles. A query sends its request through PlainExchange, passes each
 * reply frame to read_query_frame, which appends cells to a ResultSet, and stores the result in
 * the handle table once the last chunk is in. The two execute forms read a single reply frame and
 * return nothing. The tables are shared by the whole process, and record sets refer to entries in
 * the results table, which fixes the order in which they are emptied.
 */
#include "wsclient/query.h"

#include <cstdio>

#include "platform/prompts.h"
#include "platform/text.h"
#include "wsclient/connection.h"
#include "wsclient/messages.h"
#include "wsclient/session.h"
#include "wsclient/sql_request.h"

namespace wsclient {

std::string join_scope(std::string_view system, std::string_view year) {
    std::string s(system);
    s += ':';
    s += year;
    return s;
}

// Result sets.

void ResultSet::add_chunk(BodyReader& chunk) {
    // Only the first chunk carries the header. It is collected in locals and stored once complete,
    // so a throw halfway leaves the columns unset and the header still pending.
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
        // Counted from all cells so far, so a row may be split between chunks: with 3 columns, 7
        // cells give 2 rows, and 2 more cells in the next chunk make it 3. A result without
        // columns keeps 0 rows and avoids the division.
        size_t r = cells.size() / static_cast<size_t>(columns);
        if (r > static_cast<size_t>(INT32_MAX)) bad_reply();
        rows = static_cast<int32_t>(r);
    }
}

const std::string& ResultSet::cell(int32_t row, int32_t column) const {
    if (row < 0 || column < 0 || row >= rows || column >= columns) bad_index();
    // Cells lie row after row: with 3 columns, row 2, column 1 is cell 7. The arithmetic is in
    // size_t because the product can exceed int32.
    size_t at =
        static_cast<size_t>(row) * static_cast<size_t>(columns) + static_cast<size_t>(column);
    if (at >= cells.size()) bad_index();
    return cells[at];
}

RecordSet::~RecordSet() {
    // Group nodes hold no result, and -1 marks a result node without a handle, so neither has
    // anything to release.
    for (const auto& [name, node] : nodes)
        if (node.kind == 1 && node.result != -1) query_tables().results.release(node.result);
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
    return known(query_tables().results, handle);
}

RecordSet& record_set(int32_t handle) {
    return known(query_tables().recordsets, handle);
}

[[noreturn]] void throw_unexpected_reply(int32_t code, BodyReader& rest) {
    rest.int32();  // the server's own error code, not shown
    std::string message = rest.string();
    // Room for "0x", up to eight hex digits, the colon and the terminator, 12 characters at most;
    // 0x10006 gives "0x10006:".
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
            // Here the text follows the code directly, while throw_unexpected_reply first skips an
            // int32.
            throw QZException(err_sql, r.string());
        default:
            throw_unexpected_reply(code, r);
    }
}

namespace {

// A plain request sent on the session's connection, held with the busy cursor until its
// replies are read. A request too long for the buffer is refused before anything is opened.
class PlainExchange {
  public:
    PlainExchange(int32_t code, std::string_view scope, std::string_view division,
                  std::string_view sql)
        : request_(plain_request(code, scope, division, sql)),
          connection_(attached_connection()),
          lock_(*connection_) {
        request_.send(connection_->socket_of());
    }
    std::span<const uint8_t> next_reply() { return buffer_.next(connection_->socket_of()); }

  private:
    // Members are built in this order and destroyed in reverse. The request therefore exists
    // before a connection is obtained, and the lock, which refers to the connection, is gone
    // before the connection is.
    FlatRequest request_;
    std::unique_ptr<WorkConnection> connection_;
    RequestLock lock_;
    platform::BusyCursor busy_;
    ReplyBuffer buffer_;
};

}  // namespace

int32_t query(std::string_view scope, std::string_view division, std::string_view sql) {
    PlainExchange exchange(msg::query, scope, division, sql);
    auto result = std::make_unique<ResultSet>();
    for (;;) {
        auto body = exchange.next_reply();
        if (read_query_frame(*result, body.data(), body.size())) break;
    }
    // Reached only after the last chunk. If a frame throws, the partial result is freed with its
    // unique_ptr and no handle is created.
    return query_tables().results.insert(std::move(result));
}

void execute(std::string_view scope, std::string_view division, std::string_view sql) {
    PlainExchange exchange(msg::execute, scope, division, sql);
    auto body = exchange.next_reply();
    BodyReader r(body.data(), body.size());
    int32_t code = r.int32();
    if (code == msg::executed) return;
    if (code == msg::query_failed) throw QZException(err_sql, r.string());
    throw_unexpected_reply(code, r);
}

// List execution.

void execute_list(std::string_view scope, std::span<const std::string_view> texts) {
    if (texts.empty()) return;
    FlatRequest head(4 + wire_size(scope) + 4);
    if (texts.size() > static_cast<size_t>(INT32_MAX)) bad_index();
    head.i32(msg::execute_list).str(scope).i32(static_cast<int32_t>(texts.size()));
    // Checking every text before connecting means an oversized one stops the whole list with
    // nothing sent. It also guarantees the packing loop below that any text fits an empty buffer.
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
        // Packs whole texts into a frame and never splits one. With wire sizes of 1,500,000,
        // 500,000 and 200,000 bytes, the first two share a frame; the third would pass 2,097,152,
        // so that frame is sent and the third starts the next.
        if (used + wire_size(t) > query_buffer_size) {
            send_frame(socket, buffer.get(), static_cast<uint32_t>(used));
            used = 0;
        }
        used += put_string(buffer.get() + used, t);
    }
    if (used > 0) send_frame(socket, buffer.get(), static_cast<uint32_t>(used));

    // The send buffer can be reused for the reply because the last texts have already gone out.
    // One reply answers the whole list, however many frames carried it.
    int n = recv_frame(socket, buffer.get(), static_cast<uint32_t>(query_buffer_size));
    if (n <= 0) throw ListExecutionError(err_connection_broken, "Connection was broken!");
    BodyReader r(buffer.get(), static_cast<size_t>(n));
    if (r.int32() == msg::executed) return;
    throw ListExecutionError(err_sql, r.string());
}

}  // namespace wsclient
