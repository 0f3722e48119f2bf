#include "wsclient/query.h"

#include "wsclient/config_store.h"
#include "wsclient/connection.h"
#include "wsclient/messages.h"
#include "wsclient/session.h"
#include "wsclient/sql_request.h"

namespace wsclient {
namespace {

// The caller holds the table's mutex for as long as it uses the reference; otherwise another
// thread could release the batch meanwhile.
Batch& batch(int32_t handle) {
    return known(query_tables().batches, handle);
}

StatementBody& batch_statement(int32_t handle, int32_t index) {
    Batch& b = batch(handle);
    if (index < 0 || static_cast<size_t>(index) >= b.statements.size()) bad_index();
    return b.statements[static_cast<size_t>(index)];
}

}  // namespace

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
    // Keeps the returned index within int32_t. The first statement gets 0, the second 1.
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
    abort_as_broken([&] {
        stream.write_int32(msg::statement_batch);
        stream.flush();
        stream.write_string(b.division);
        stream.write_string(b.scope);
        stream.write_int32(static_cast<int32_t>(b.statements.size()));
        for (const auto& body : b.statements) body.write(stream);
        stream.flush();
        stream.expect_whole_reply();
        if (stream.read_int32() == -1) throw QZException(err_sql, stream.read_string());
    });
}

}  // namespace wsclient
