#include "wsclient/slot_calls.h"

#include <string>
#include <string_view>
#include <vector>

#include "platform/prompts.h"
#include "platform/text.h"
#include "sdk/qzmodule.h"
#include "wsclient/errors.h"
#include "wsclient/query.h"
#include "wsclient/services.h"
#include "wsclient/session.h"

namespace wsclient {
namespace {

// Remote SQL.

int32_t s_query(const char* system, const char* year, const char* division, const char* sql,
                int32_t* rows_out, int32_t* columns_out) {
    return shown(-1, [&] {
        int32_t h = query(join_scope(text_arg(system), text_arg(year)), division_arg(division),
                          text_arg(sql));
        const ResultSet& r = result_set(h);
        if (rows_out) *rows_out = r.rows;
        if (columns_out) *columns_out = r.columns;
        return h;
    });
}

int32_t s_execute(const char* system, const char* year, const char* division, const char* sql) {
    return shown(-1, [&] {
        execute(join_scope(text_arg(system), text_arg(year)), division_arg(division),
                text_arg(sql));
        return 0;
    });
}

const char* s_cell_text(int32_t result, int32_t row, int32_t column) {
    return shown(static_cast<const char*>(nullptr),
                 [&] { return result_set(result).cell(row, column).c_str(); });
}

int32_t s_cell_length(int32_t result, int32_t row, int32_t column) {
    return shown(0,
                 [&] { return static_cast<int32_t>(result_set(result).cell(row, column).size()); });
}

void s_dimensions(int32_t result, int32_t* rows_out, int32_t* columns_out) {
    const ResultSet* r = query_tables().results.find(result);
    if (!r) return;
    if (rows_out) *rows_out = r->rows;
    if (columns_out) *columns_out = r->columns;
}

void s_release(int32_t result) {
    query_tables().results.release(result);
}

int32_t s_recordset_query(const char* system, const char* year, const char* sql) {
    return shown(-1, [&] {
        return recordset_query(join_scope(text_arg(system), text_arg(year)), text_arg(sql));
    });
}

int32_t s_recordset_node(int32_t recordset, const char* name, int32_t* kind_out,
                         int32_t* child_count_out, int32_t* result_out) {
    return silent(-1, [&] {
        const RecordSet& rs = record_set(recordset);
        auto it = rs.nodes.find(std::string(text_arg(name)));
        if (it == rs.nodes.end()) return -1;
        if (kind_out) *kind_out = it->second.kind;
        if (child_count_out) *child_count_out = static_cast<int32_t>(it->second.children.size());
        if (result_out) *result_out = it->second.result;
        return 0;
    });
}

const char* s_recordset_child(int32_t recordset, const char* name, int32_t index) {
    // Silent: an index outside the children is the caller's to handle, by the result.
    return silent(static_cast<const char*>(nullptr), [&]() -> const char* {
        const RecordSet& rs = record_set(recordset);
        auto it = rs.nodes.find(std::string(text_arg(name)));
        if (it == rs.nodes.end()) return nullptr;
        const auto& children = it->second.children;
        if (index < 0 || static_cast<size_t>(index) >= children.size())
            throw QZException(err_bad_index);
        return children[static_cast<size_t>(index)].c_str();
    });
}

void s_recordset_release(int32_t recordset) {
    query_tables().recordsets.release(recordset);
}

int32_t s_execute_list(const char* system, const char* year, const char* const* texts,
                       int32_t count) {
    try {
        if (count < 0) throw QZException(err_bad_index);
        if (!texts && count > 0) throw QZException(err_null_pointer);
        std::vector<std::string_view> list;
        for (int32_t i = 0; i < count; ++i) list.push_back(text_arg(texts[i]));
        execute_list(join_scope(text_arg(system), text_arg(year)), list);
        return 0;
    } catch (const ListExecutionError& e) {
        platform::MessageBox box;
        box.text = e.text;
        box.caption = platform::gbk("错误");
        box.icon = platform::Icon::error;
        platform::prompts().message_box(box);
        return -1;
    } catch (...) {
        show_failure(std::current_exception());
        return -1;
    }
}

int32_t s_prepare(const char* system, const char* year, const char* division, const char* sql) {
    return shown(-1, [&] {
        return prepare(join_scope(text_arg(system), text_arg(year)), division ? division : "",
                       text_arg(sql));
    });
}

int32_t s_add_row(int32_t statement) {
    return shown(-1, [&] { return add_row(statement), 0; });
}

template <class V>
int32_t bound(int32_t statement, int32_t position, V&& make) {
    return shown(-1, [&] { return bind(statement, position, make()), 0; });
}

int32_t s_bind_int(int32_t st, int32_t pos, int32_t v) {
    return bound(st, pos, [&] { return BindValue::of_int(v); });
}
int32_t s_bind_text(int32_t st, int32_t pos, const char* p, int32_t length) {
    return bound(st, pos, [&] { return BindValue::of_text(p, length); });
}
int32_t s_bind_pair(int32_t st, int32_t pos, uint32_t low, uint32_t high) {
    return bound(st, pos, [&] { return BindValue::of_pair(low, high); });
}
int32_t s_bind_bytes(int32_t st, int32_t pos, const void* p, int32_t length) {
    return bound(st, pos, [&] { return BindValue::of_bytes(p, length); });
}
int32_t s_bind_null(int32_t st, int32_t pos) {
    return bound(st, pos, [] { return BindValue::of_null(); });
}
int32_t s_bind_output(int32_t st, int32_t pos, int32_t size) {
    return bound(st, pos, [&] { return BindValue::of_output(size); });
}

int32_t s_execute_query(int32_t st) {
    return shown(-1, [&] { return execute_query(st, nullptr); });
}
int32_t s_execute_query_on(int32_t st, qz_connection* c) {
    return shown(-1, [&] { return execute_query(st, connection_of(c)); });
}
int32_t s_execute_update(int32_t st) {
    return shown(-1, [&] { return execute_update(st, nullptr); });
}
int32_t s_execute_update_ex(int32_t st, int32_t flag) {
    return shown(-1, [&] {
        if (flag == 0) return execute_update(st, nullptr);
        // A connection to the session's server that is never attached: it cannot carry
        // the statement, which is consumed all the same.
        query_tables().statements.release(st);
        auto [ip, port] = session_address();
        WorkConnection unattached(std::move(ip), port);
        unattached.socket_of();
        return -1;
    });
}

int32_t s_batch_create(const char* system, const char* year, const char* division) {
    return shown(-1, [&] {
        return batch_create(join_scope(text_arg(system), text_arg(year)), division_arg(division));
    });
}
int32_t s_batch_execute(int32_t b) {
    return shown(-1, [&] { return batch_execute(b), 0; });
}
void s_batch_release(int32_t b) {
    batch_release(b);
}
int32_t s_batch_add(int32_t b, const char* sql) {
    return silent(-1, [&] { return batch_add(b, text_arg(sql)); });
}
int32_t s_batch_add_row(int32_t b, int32_t index) {
    return silent(-1, [&] { return batch_add_row(b, index), 0; });
}
template <class V>
int32_t batch_bound(int32_t b, int32_t index, int32_t position, V&& make) {
    return silent(-1, [&] { return batch_bind(b, index, position, make()), 0; });
}
int32_t s_batch_bind_int(int32_t b, int32_t i, int32_t pos, int32_t v) {
    return batch_bound(b, i, pos, [&] { return BindValue::of_int(v); });
}
int32_t s_batch_bind_text(int32_t b, int32_t i, int32_t pos, const char* p, int32_t length) {
    return batch_bound(b, i, pos, [&] { return BindValue::of_text(p, length); });
}
int32_t s_batch_bind_pair(int32_t b, int32_t i, int32_t pos, uint32_t low, uint32_t high) {
    return batch_bound(b, i, pos, [&] { return BindValue::of_pair(low, high); });
}
int32_t s_batch_bind_bytes(int32_t b, int32_t i, int32_t pos, const void* p, int32_t length) {
    return batch_bound(b, i, pos, [&] { return BindValue::of_bytes(p, length); });
}
int32_t s_batch_bind_null(int32_t b, int32_t i, int32_t pos) {
    return batch_bound(b, i, pos, [] { return BindValue::of_null(); });
}
int32_t s_batch_bind_null2(int32_t b, int32_t i, int32_t pos, int32_t) {
    return batch_bound(b, i, pos, [] { return BindValue::of_null(); });
}

}  // namespace

void install_sql_slots() {
    install_service<QZ_SLOT_QUERY>(s_query);
    install_service<QZ_SLOT_EXECUTE>(s_execute);
    install_service<QZ_SLOT_CELL_TEXT>(s_cell_text);
    install_service<QZ_SLOT_RELEASE>(s_release);
    install_service<QZ_SLOT_RECORDSET_QUERY>(s_recordset_query);
    install_service<QZ_SLOT_RECORDSET_NODE>(s_recordset_node);
    install_service<QZ_SLOT_RECORDSET_CHILD>(s_recordset_child);
    install_service<QZ_SLOT_RECORDSET_RELEASE>(s_recordset_release);
    install_service<QZ_SLOT_DIMENSIONS>(s_dimensions);
    install_service<QZ_SLOT_EXECUTE_LIST>(s_execute_list);
    install_service<QZ_SLOT_PREPARE>(s_prepare);
    install_service<QZ_SLOT_ADD_ROW>(s_add_row);
    install_service<QZ_SLOT_BIND_INT>(s_bind_int);
    install_service<QZ_SLOT_BIND_TEXT>(s_bind_text);
    install_service<QZ_SLOT_BIND_PAIR>(s_bind_pair);
    install_service<QZ_SLOT_BIND_BYTES>(s_bind_bytes);
    install_service<QZ_SLOT_BIND_NULL>(s_bind_null);
    install_service<QZ_SLOT_BIND_OUTPUT>(s_bind_output);
    install_service<QZ_SLOT_EXECUTE_QUERY>(s_execute_query);
    install_service<QZ_SLOT_EXECUTE_UPDATE>(s_execute_update);
    install_service<QZ_SLOT_BATCH_CREATE>(s_batch_create);
    install_service<QZ_SLOT_BATCH_EXECUTE>(s_batch_execute);
    install_service<QZ_SLOT_BATCH_RELEASE>(s_batch_release);
    install_service<QZ_SLOT_BATCH_ADD>(s_batch_add);
    install_service<QZ_SLOT_BATCH_ADD_ROW>(s_batch_add_row);
    install_service<QZ_SLOT_BATCH_BIND_INT>(s_batch_bind_int);
    install_service<QZ_SLOT_BATCH_BIND_TEXT>(s_batch_bind_text);
    install_service<QZ_SLOT_BATCH_BIND_PAIR>(s_batch_bind_pair);
    install_service<QZ_SLOT_BATCH_BIND_BYTES>(s_batch_bind_bytes);
    install_service<QZ_SLOT_BATCH_BIND_NULL>(s_batch_bind_null);
    install_service<QZ_SLOT_BATCH_BIND_NULL2>(s_batch_bind_null2);
    install_service<QZ_SLOT_CELL_LENGTH>(s_cell_length);
    install_service<QZ_SLOT_EXECUTE_QUERY_ON>(s_execute_query_on);
    install_service<QZ_SLOT_EXECUTE_UPDATE_EX>(s_execute_update_ex);
}

}  // namespace wsclient
