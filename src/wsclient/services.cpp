/*
 * Holds the functions modules reach by slot number, and the table that hands them out.
 * install_services puts this library's functions into the slots; get_service returns what is
 * installed, or else the slot's placeholder. Many of the functions are thin wrappers that check
 * the module's pointers, call the query, configuration, connection or cipher code and turn an
 * exception into a plain return value. shown and shown_void also tell the person about the
 * failure, while silent leaves it to the caller. Results, record sets, statements and batches
 * cross the interface as integer handles.
 */
#include "wsclient/services.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/prompts.h"
#include "platform/text.h"
#include "sdk/qzmodule.h"
#include "wsclient/config_store.h"
#include "wsclient/crypto.h"
#include "wsclient/errors.h"
#include "wsclient/query.h"
#include "wsclient/session.h"

namespace wsclient {
namespace {

// Slot n sits at index n - 1, and null means not installed. The entries are atomic so that one
// thread may look a slot up while another fills it.
std::array<std::atomic<void*>, service_count> slots{};
// Counts installations per slot and has no part in the lookup.
std::array<std::atomic<int32_t>, service_count> installed{};

// Drops the function's type, so whoever calls through the address must first cast it back to the
// slot's exact function type.
template <class F>
void* as_address(F fn) {
    return reinterpret_cast<void*>(fn);
}

// Shows what went wrong without letting anything escape into a module.
void show_failure(std::exception_ptr failure) noexcept {
    // The outer try catches what showing the message may throw; leaving a noexcept function that
    // way would end the process.
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const QZException& e) {
            show(e);
        } catch (...) {
            // An exception of another type, such as std::bad_alloc, is reported as err_unknown.
            show(QZException(err_unknown));
        }
    } catch (...) {
        // Nothing is left that could tell the person.
    }
}

// Runs f; on failure shows it and returns fail.
template <class R, class F>
R shown(R fail, F&& f) noexcept {
    // R is deduced from fail, which is why callers cast nullptr to a pointer type or name R
    // themselves. What f returns must convert to R.
    try {
        return f();
    } catch (...) {
        show_failure(std::current_exception());
        return fail;
    }
}
template <class F>
void shown_void(F&& f) noexcept {
    try {
        f();
    } catch (...) {
        show_failure(std::current_exception());
    }
}
// Runs f; on failure returns fail and shows nothing.
template <class R, class F>
R silent(R fail, F&& f) noexcept {
    // For calls where failure is an ordinary answer the module tests for, such as asking for a
    // child past the last one.
    try {
        return f();
    } catch (...) {
        return fail;
    }
}

// A placeholder for a slot whose work comes with a later part of the client.
template <class F, long fail>
struct Placeholder;
// Splits the slot's function type so that fn has the same parameters and return type and can stand
// in the slot as it is. A call shows err_unsupported, then returns null for a pointer, nothing for
// void, and otherwise the table's failure value.
template <class R, class... A, long fail>
struct Placeholder<R (*)(A...), fail> {
    static R fn(A...) noexcept {
        show_failure(std::make_exception_ptr(QZException(err_unsupported)));
        if constexpr (std::is_pointer_v<R>)
            return nullptr;
        else if constexpr (!std::is_void_v<R>)
            return static_cast<R>(fail);
    }
};
// Slot n's placeholder, from the table.
const std::array<void*, service_count>& placeholders() {
    // Built once, on first use, with one entry per table line. The lines are numbered from 1
    // without gaps, so entry n - 1 belongs to slot n.
    static const std::array<void*, service_count> table = {
#define QZ_PLACEHOLDER(n, name, type, fail, owner) as_address(&Placeholder<type, fail>::fn),
        QZ_SLOT_TABLE(QZ_PLACEHOLDER)
#undef QZ_PLACEHOLDER
    };
    return table;
}

bool in_range(int32_t n) {
    // One unsigned comparison covers both ends: 0 wraps to 4294967295 and -1 becomes 4294967294,
    // both far above service_count.
    return static_cast<uint32_t>(n) - 1u < static_cast<uint32_t>(service_count);
}

// Texts a module passes in.
std::string_view text_arg(const char* p) {
    // Building a string_view from null is undefined, so null becomes an error the wrappers can
    // report.
    if (!p) throw QZException(err_null_pointer);
    return p;
}
// Unlike the other texts, a null division is a valid argument and means no_division.
std::string_view division_arg(const char* p) {
    return p ? std::string_view(p) : no_division;
}

// Throws when there is no current configuration, so the configuration slots need no check of their
// own.
ConfigStore& config() {
    ConfigStore* c = current_config();
    if (!c) throw QZException(err_user_config);
    return *c;
}

// The host's text list: no part of the client ever makes one.
const std::vector<std::string>* host_text_list = nullptr;

// Remote SQL.

int32_t s_query(const char* system, const char* year, const char* division, const char* sql,
                int32_t* rows_out, int32_t* columns_out) {
    // Returns a result handle, to be given back through s_release, or -1 after showing the
    // failure. Either size pointer may be null when the module does not want that number.
    return shown(-1, [&] {
        int32_t h = query(join_scope(text_arg(system), text_arg(year)), division_arg(division),
                          text_arg(sql));
        const ResultSet& r = result_set(h);
        if (rows_out) *rows_out = r.rows;
        if (columns_out) *columns_out = r.columns;
        return h;
    });
}

// Returns 0 when the statement went through and -1 after showing a failure.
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

// Counts the stored bytes, so a cell holding a zero byte can be read whole, where measuring the
// text from s_cell_text would stop short. A failure gives 0, the same as an empty cell.
int32_t s_cell_length(int32_t result, int32_t row, int32_t column) {
    return shown(0,
                 [&] { return static_cast<int32_t>(result_set(result).cell(row, column).size()); });
}

// An unknown handle leaves both outputs as they were and shows nothing, so a module should set
// them beforehand if it needs to tell.
void s_dimensions(int32_t result, int32_t* rows_out, int32_t* columns_out) {
    const ResultSet* r = query_tables().results.find(result);
    if (!r) return;
    if (rows_out) *rows_out = r->rows;
    if (columns_out) *columns_out = r->columns;
}

void s_release(int32_t result) {
    query_tables().results.release(result);
}

// The handle comes back even if the server reported errors, which recordset_query has already
// shown; -1 means that no record set was kept.
int32_t s_recordset_query(const char* system, const char* year, const char* sql) {
    return shown(-1, [&] {
        return recordset_query(join_scope(text_arg(system), text_arg(year)), text_arg(sql));
    });
}

// Looks a node up by name and returns -1, silently, for an unknown one. The outputs are written
// only when the node exists; a result of -1 in them means that the node carries none.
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

// Walks the tree together with s_recordset_node: that gives the child count, this gives each
// child's name, which is the key for the next lookup. The pointer leads into the record set's own
// string, so it must not be used after the record set is released.
const char* s_recordset_child(int32_t recordset, const char* name, int32_t index) {
    // Silent: an index outside the children is the caller's to handle, by the result.
    return silent(static_cast<const char*>(nullptr), [&]() -> const char* {
        const RecordSet& rs = record_set(recordset);
        auto it = rs.nodes.find(std::string(text_arg(name)));
        if (it == rs.nodes.end()) return nullptr;
        const auto& children = it->second.children;
        // The sign is tested first, since the cast would turn a negative index into a huge one.
        // The throw ends in silent and so reaches the module as null.
        if (index < 0 || static_cast<size_t>(index) >= children.size())
            throw QZException(err_bad_index);
        return children[static_cast<size_t>(index)].c_str();
    });
}

void s_recordset_release(int32_t recordset) {
    query_tables().recordsets.release(recordset);
}

// Has its own handlers instead of shown because a ListExecutionError carries a text of its own for
// the box. Anything else takes the usual way through show_failure.
int32_t s_execute_list(const char* system, const char* year, const char* const* texts,
                       int32_t count) {
    try {
        if (count < 0) throw QZException(err_bad_index);
        // A null array is accepted with a count of 0, when no element is read.
        if (!texts && count > 0) throw QZException(err_null_pointer);
        std::vector<std::string_view> list;
        // These views point at the module's own strings, which must stay unchanged until the call
        // returns. One null entry fails the call before anything is executed.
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

// Returns the statement handle that the row, bind and execute calls below take, or -1 after
// showing the failure.
int32_t s_prepare(const char* system, const char* year, const char* division, const char* sql) {
    return shown(-1, [&] {
        return prepare(join_scope(text_arg(system), text_arg(year)), division ? division : "",
                       text_arg(sql));
    });
}

int32_t s_add_row(int32_t statement) {
    // The comma drops add_row's own result, so that success is a plain 0.
    return shown(-1, [&] { return add_row(statement), 0; });
}

// Takes a function that makes the value, not the value itself, so that an exception while making
// it is also raised inside shown and cannot escape into the module.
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
// Same as s_execute_query, but on a connection the module names.
int32_t s_execute_query_on(int32_t st, qz_connection* c) {
    return shown(-1, [&] { return execute_query(st, connection_of(c)); });
}
int32_t s_execute_update(int32_t st) {
    return shown(-1, [&] { return execute_update(st, nullptr); });
}
int32_t s_execute_update_ex(int32_t st, int32_t flag) {
    return shown(-1, [&] {
        // Flag 0 behaves just like s_execute_update.
        if (flag == 0) return execute_update(st, nullptr);
        // A connection to the session's server that is never attached: it cannot carry
        // the statement, which is consumed all the same.
        query_tables().statements.release(st);
        WorkConnection* session = session_connection();
        if (!session) throw QZException(err_not_connected);
        WorkConnection unattached(session->ip(), session->port());
        unattached.socket_of();
        return -1;
    });
}

int32_t s_batch_create(const char* system, const char* year, const char* division) {
    return shown(-1, [&] {
        return batch_create(join_scope(text_arg(system), text_arg(year)), division_arg(division));
    });
}
// Running the batch shows its failures, whereas the calls that fill it, below, only return -1.
int32_t s_batch_execute(int32_t b) {
    return shown(-1, [&] { return batch_execute(b), 0; });
}
void s_batch_release(int32_t b) {
    batch_release(b);
}
// Passes on batch_add's own result, where adding a row or binding a value returns 0 on success.
int32_t s_batch_add(int32_t b, const char* sql) {
    return silent(-1, [&] { return batch_add(b, text_arg(sql)); });
}
int32_t s_batch_add_row(int32_t b, int32_t index) {
    return silent(-1, [&] { return batch_add_row(b, index), 0; });
}
// The batch form of bound, with the index as an extra argument and failures kept silent. The value
// is again made inside the guard.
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
// The last argument is ignored: the slot's function type asks for it, but the effect is that of
// s_batch_bind_null.
int32_t s_batch_bind_null2(int32_t b, int32_t i, int32_t pos, int32_t) {
    return batch_bound(b, i, pos, [] { return BindValue::of_null(); });
}

// Configuration.

const char* s_config_get(const char* key) {
    return shown(static_cast<const char*>(nullptr),
                 [&]() -> const char* { return config().stored_text(text_arg(key)); });
}
// A null value is refused as an error and does not remove the key.
void s_config_set(const char* key, const char* value) {
    shown_void([&] { config().set(text_arg(key), text_arg(value)); });
}
void s_config_save() {
    shown_void([] { config().save(); });
}
// The fallback is returned both for a key without a stored text and after a failure. It is then
// the module's own pointer, handed back unchanged, and may be null.
const char* s_config_get_default(const char* key, const char* fallback) {
    return shown(fallback, [&]() -> const char* {
        const char* value = config().stored_text(text_arg(key));
        return value ? value : fallback;
    });
}
// Here too the fallback doubles as the answer after a failure.
int32_t s_config_get_int(const char* key, int32_t fallback) {
    return shown(fallback, [&] { return config().get_int(text_arg(key), fallback); });
}

// Connections.

// The connection slots show their failures themselves; what goes wrong beyond that (even in
// showing it) ends here, not in the module.
qz_connection* s_new_attached_connection() {
    // The return type is spelled out because a bare nullptr would be deduced as nullptr_t.
    return shown<qz_connection*>(nullptr, [] { return handle_of(new_attached_connection()); });
}
void s_free_connection(qz_connection* c) {
    free_connection(connection_of(c));
}

// Works on local variables first, so a lookup that fails or throws leaves the module's outputs
// untouched. Each output pointer may be null.
qz_bool s_lookup_server(qz_connection* c, int32_t server_id, char* ip_out, uint16_t* port_out,
                        int32_t* value_out) {
    return shown<qz_bool>(0, [&]() -> qz_bool {
        std::string ip;
        uint16_t port = 0;
        int32_t value = 0;
        if (!lookup_server(connection_of(c), server_id, ip, port, value)) return 0;
        if (ip_out) {
            // The buffer behind ip_out must hold QZ_IP_TEXT_SIZE bytes. A longer address is cut to
            // one byte less, which leaves room for the terminator.
            size_t n = std::min(ip.size(), static_cast<size_t>(QZ_IP_TEXT_SIZE - 1));
            std::memcpy(ip_out, ip.data(), n);
            ip_out[n] = '\0';
        }
        if (port_out) *port_out = port;
        if (value_out) *value_out = value;
        return 1;
    });
}

// A null token is accepted, so it does not raise the null pointer error that other texts do.
qz_connection* s_open_server_for_file(int32_t server_id, int32_t file_id, const char* token) {
    return shown<qz_connection*>(nullptr, [&] {
        return handle_of(open_server_for_file(server_id, file_id, token ? token : ""));
    });
}
qz_connection* s_open_server(int32_t server_id, const char* token, int32_t value) {
    return shown<qz_connection*>(
        nullptr, [&] { return handle_of(open_server(server_id, token ? token : "", value)); });
}

// Cipher, hex and digest helpers.

qz_bool s_aes_encrypt(const void* in, void* out, int32_t length, const uint8_t key[16]) {
    // A negative length has to be refused before the cast, which would make -1 the largest size_t.
    // Bad arguments return 0 without a message.
    if (!in || !out || !key || length < 0) return 0;
    return aes_encrypt(in, out, static_cast<size_t>(length), key) ? 1 : 0;
}
qz_bool s_aes_decrypt(const void* in, void* out, int32_t length, const uint8_t key[16]) {
    if (!in || !out || !key || length < 0) return 0;
    return aes_decrypt(in, out, static_cast<size_t>(length), key) ? 1 : 0;
}

qz_bool s_to_hex(const void* data, int32_t length, char* out, int32_t capacity) {
    // Compared in 64 bits because twice a length above 1073741823 does not fit an int32_t.
    if (length < 0 || static_cast<int64_t>(capacity) < 2 * static_cast<int64_t>(length)) return 0;
    if (length > 0 && (!data || !out)) return 0;
    static const char digits[] = "0123456789ABCDEF";
    auto p = static_cast<const uint8_t*>(data);
    // Writes two capital digits per byte, high half first, so 0x3F becomes "3F". No terminator is
    // added: exactly 2 * length characters are written.
    for (int32_t i = 0; i < length; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return 1;
}

// Returns 0 to 15 for a digit of either case and -1 for any other character, which s_from_hex uses
// to reject the text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Needs an even number of digits and room for half as many bytes.
qz_bool s_from_hex(const char* text, int32_t length, void* out, int32_t capacity) {
    if (length < 0 || length % 2 != 0 || capacity < length / 2) return 0;
    if (length > 0 && (!text || !out)) return 0;
    auto o = static_cast<uint8_t*>(out);
    for (int32_t i = 0; i < length; i += 2) {
        int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        // Stops at the first bad pair, so the bytes before it have already been written when 0 is
        // returned.
        if (hi < 0 || lo < 0) return 0;
        // For "3f" this is 3 << 4 | 15, which is 63.
        o[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return 1;
}

void s_md5(const void* data, int32_t length, uint8_t out16[16]) {
    // There is no return value to report with, so bad arguments just leave out16 as it was. Null
    // data with length 0 passes and gives the digest of empty input.
    if (!out16 || length < 0 || (!data && length > 0)) return;
    md5(data, static_cast<size_t>(length), out16);
}

// For lengths from 0 up, gives the next multiple of 16 above n, so a full block still gains
// another: 15 gives 16, 16 gives 32. In 64 bits 2147483647 gives 2147483648, which is over
// INT32_MAX and returned as -1.
int32_t s_aes_padded_length(int32_t n) {
    int64_t padded = (static_cast<int64_t>(n) / 16 + 1) * 16;
    return padded > INT32_MAX ? -1 : static_cast<int32_t>(padded);
}

// The text list.

const char* const* s_text_list() {
    return nullptr;
}
int32_t s_text_list_count() {
    return host_text_list ? static_cast<int32_t>(host_text_list->size()) : 0;
}
qz_bool s_text_list_contains(const char* text) {
    if (!host_text_list || !text) return 0;
    // The list holds std::string, so this compares whole contents, case included, and not
    // pointers.
    return std::find(host_text_list->begin(), host_text_list->end(), text) != host_text_list->end()
               ? 1
               : 0;
}

}  // namespace

// Null comes back only for a number outside the table; a slot nobody has filled still yields
// something callable. A module that keeps a placeholder's address goes on calling the placeholder
// after the slot is installed, so it has to ask again.
void* get_service(int32_t n) {
    if (!in_range(n)) return nullptr;
    size_t i = static_cast<size_t>(n - 1);
    // Pairs with the release store in set_service: a thread that sees the function also sees what
    // the installer wrote before storing it.
    void* fn = slots[i].load(std::memory_order_acquire);
    return fn ? fn : placeholders()[i];
}

// Storing null brings the placeholder back. A number out of range is ignored.
void set_service(int32_t n, void* fn) {
    if (in_range(n)) slots[static_cast<size_t>(n - 1)].store(fn, std::memory_order_release);
}

void note_installation(int32_t n) {
    if (in_range(n)) installed[static_cast<size_t>(n - 1)]++;
}

// A number out of range reads as 0, like a slot never installed.
int32_t installations(int32_t n) {
    return in_range(n) ? installed[static_cast<size_t>(n - 1)].load() : 0;
}

// Clears the counts only; the functions stay in their slots. Each count is reset on its own, so a
// reader running alongside may see some old and some new.
void reset_installations() {
    for (auto& count : installed) count = 0;
}

// Gives the placeholder even when the slot is filled, so comparing it with get_service tells
// whether a slot is installed.
void* service_placeholder(int32_t n) {
    return in_range(n) ? placeholders()[static_cast<size_t>(n - 1)] : nullptr;
}

// Fills only the slots listed here; any other slot keeps answering with its placeholder until
// something installs it. The slot number is a template argument, so it is fixed at compile time.
void install_services() {
    install_service<QZ_SLOT_QUERY>(s_query);
    install_service<QZ_SLOT_EXECUTE>(s_execute);
    install_service<QZ_SLOT_CONFIG_GET>(s_config_get);
    install_service<QZ_SLOT_CONFIG_SET>(s_config_set);
    install_service<QZ_SLOT_CELL_TEXT>(s_cell_text);
    install_service<QZ_SLOT_RELEASE>(s_release);
    install_service<QZ_SLOT_RECORDSET_QUERY>(s_recordset_query);
    install_service<QZ_SLOT_RECORDSET_NODE>(s_recordset_node);
    install_service<QZ_SLOT_RECORDSET_CHILD>(s_recordset_child);
    install_service<QZ_SLOT_RECORDSET_RELEASE>(s_recordset_release);
    install_service<QZ_SLOT_DIMENSIONS>(s_dimensions);
    install_service<QZ_SLOT_AES_ENCRYPT>(s_aes_encrypt);
    install_service<QZ_SLOT_AES_DECRYPT>(s_aes_decrypt);
    install_service<QZ_SLOT_TO_HEX>(s_to_hex);
    install_service<QZ_SLOT_FROM_HEX>(s_from_hex);
    install_service<QZ_SLOT_EXECUTE_LIST>(s_execute_list);
    install_service<QZ_SLOT_MD5>(s_md5);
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
    install_service<QZ_SLOT_AES_PADDED_LENGTH>(s_aes_padded_length);
    install_service<QZ_SLOT_CELL_LENGTH>(s_cell_length);
    install_service<QZ_SLOT_NEW_ATTACHED_CONNECTION>(s_new_attached_connection);
    install_service<QZ_SLOT_FREE_CONNECTION>(s_free_connection);
    install_service<QZ_SLOT_EXECUTE_QUERY_ON>(s_execute_query_on);
    install_service<QZ_SLOT_LOOKUP_SERVER>(s_lookup_server);
    install_service<QZ_SLOT_OPEN_SERVER_FOR_FILE>(s_open_server_for_file);
    install_service<QZ_SLOT_EXECUTE_UPDATE_EX>(s_execute_update_ex);
    install_service<QZ_SLOT_OPEN_SERVER>(s_open_server);
    install_service<QZ_SLOT_CONFIG_SAVE>(s_config_save);
    install_service<QZ_SLOT_CONFIG_GET_DEFAULT>(s_config_get_default);
    install_service<QZ_SLOT_CONFIG_GET_INT>(s_config_get_int);
    install_service<QZ_SLOT_TEXT_LIST>(s_text_list);
    install_service<QZ_SLOT_TEXT_LIST_COUNT>(s_text_list_count);
    install_service<QZ_SLOT_TEXT_LIST_CONTAINS>(s_text_list_contains);
}

}  // namespace wsclient

// C linkage gives the function an unmangled name. The result is a bare address, to be cast to the
// function type of slot n before the call.
extern "C" void* qz_get_service(int32_t n) {
    return wsclient::get_service(n);
}
