/*
 * Adapts the C calling convention of the service table to the library's C++ functions. Each slot
 * function turns the connection handle into a WorkConnection, C strings into views and bool
 * results into 1 or 0, then leaves the work to the function it calls. Slots 110 and 112 also share
 * state: a mutex-guarded map that owns the records handed to modules until they are freed.
 * install_services() puts the functions into the table.
 */
#include "transfer/services.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/qzmodule.h"
#include "transfer/admin.h"
#include "transfer/lists.h"
#include "transfer/offers.h"
#include "transfer/requests.h"
#include "transfer/transfer_slots.h"
#include "wsclient/record.h"
#include "wsclient/services.h"

namespace transfer {

namespace {

using wsclient::connection_of;

// Null becomes an empty view, because building a string_view from a null pointer is undefined. The
// view borrows the caller's memory and is good only while that memory lives.
std::string_view text(const char* p) {
    return p ? std::string_view(p) : std::string_view();
}

// ---- File offers and their messages ----------------------------------------------------

int32_t slot_register(qz_connection* c, const char* division, int32_t user_id, int32_t file_id,
                      const char* file_name, const char* md5, int32_t size, const char* remark,
                      int32_t flag, int32_t* sent_file_id, int32_t folder) {
    // The result passes through unchanged, so 0 means accepted here, while the slots that fold a
    // bool into their result answer 1 for success.
    return register_sent_file(connection_of(c), text(division), user_id, file_id, text(file_name),
                              text(md5), size, text(remark), flag, sent_file_id, folder);
}
int32_t slot_74(qz_connection* c, int32_t a, int32_t b) {
    return message_74(connection_of(c), a, b) ? 1 : 0;
}
int32_t slot_75(qz_connection* c, int32_t record_id, int32_t state) {
    return set_received_file_state(connection_of(c), record_id, state) ? 1 : 0;
}
int32_t slot_76(qz_connection* c, int32_t a) {
    return message_76(connection_of(c), a);
}
int32_t slot_77(qz_connection* c, int32_t from_server, const char* from_division, int32_t from_user,
                const char* from_user_name, int32_t to_server, const char* to_division,
                int32_t to_user, int32_t offer_id, const char* file_name, int32_t size) {
    return send_offer_message(connection_of(c), from_server, text(from_division), from_user,
                              text(from_user_name), to_server, text(to_division), to_user, offer_id,
                              text(file_name), size)
               ? 1
               : 0;
}
int32_t slot_78(qz_connection* c, int32_t to_server, const char* to_division, int32_t to_user,
                const char* to_user_name, int32_t from_server, const char* from_division,
                int32_t from_user, const char* from_user_name, int32_t file_id, int32_t file_server,
                const char* file_name, const char* md5, int32_t size, const char* remark,
                int32_t sent_file_id, int32_t* send_msg_id, int32_t folder) {
    // Party owns its strings, so the names are copied out of the module's memory. The recipient
    // comes first, both here and in the slot's parameters; slot_77 takes the sender first.
    Party to{to_server, std::string(text(to_division)), to_user, std::string(text(to_user_name))};
    Party from{from_server, std::string(text(from_division)), from_user,
               std::string(text(from_user_name))};
    return deliver_file_offer(connection_of(c), to, from, file_id, file_server, text(file_name),
                              text(md5), size, text(remark), sent_file_id, send_msg_id, folder);
}
void slot_83(qz_connection* c, int32_t a, const char* t, int32_t** out, int32_t* count) {
    message_83(connection_of(c), a, text(t), out, count);
}

// ---- Lists, keyed messages and status requests -----------------------------------------

qz_bool slot_62(qz_connection* c, qz_server_entry** out, int32_t* count) {
    return list_servers(connection_of(c), out, count) ? 1 : 0;
}
qz_bool slot_63(qz_connection* c, int32_t key, qz_keyed_entry** out, int32_t* count) {
    return keyed_list(connection_of(c), key, out, count) ? 1 : 0;
}
qz_bool slot_64(qz_connection* c, int32_t a, const char* t, int32_t b, int32_t cc, int32_t d,
                qz_list_entry** out, int32_t* count) {
    return list_query(connection_of(c), a, text(t), b, cc, d, out, count) ? 1 : 0;
}
// One function serves three release slots, since release_array frees an array whatever its element
// type.
void slot_release_array(void* array) {
    release_array(array);
}
qz_bool slot_68(qz_connection* c, const char* t, int32_t value) {
    return presence_query(connection_of(c), text(t), value) ? 1 : 0;
}
qz_bool slot_88(qz_connection* c, const char* a, const char* b, const char* const* texts,
                int32_t count, char*** out, int32_t* count_out) {
    std::vector<std::string> in;
    // A null array or a count of 0 or less gives an empty list. A null entry becomes an empty
    // string rather than being skipped, so the later texts keep their positions.
    for (int32_t i = 0; texts && i < count; ++i) in.emplace_back(text(texts[i]));
    return string_list(connection_of(c), text(a), text(b), in, out, count_out) ? 1 : 0;
}
void slot_89(char** texts) {
    release_string_list(texts);
}
qz_bool slot_94(qz_connection* c, int32_t code, const qz_text_map* map) {
    std::map<std::string, std::string> pairs;
    // Assignment through the index means that a repeated key keeps its last value: the pairs (k,
    // 1) and (k, 2) send only k = 2. A null key or value counts as empty text.
    for (int32_t i = 0; map && map->pairs && i < map->count; ++i)
        pairs[std::string(text(map->pairs[i].key))] = text(map->pairs[i].value);
    return keyed_message(connection_of(c), code, pairs) ? 1 : 0;
}
// Slot 112's records: the module reads the qz_foreign_file_info a record points to; the texts
// it names live beside it until slot 110 frees the record.
struct ForeignFileRecord {
    // The pointers in view lead into these strings, so data must be in its final place before view
    // is filled and must not change afterwards.
    ForeignFileInfo data;
    qz_foreign_file_info view{};
};
// Guards every access to foreign_records(). Being a local static, it is created on first use, and
// the language makes that creation thread-safe.
std::mutex& foreign_records_mutex() {
    static std::mutex m;
    return m;
}
// Keyed by the address of the view inside each record, which is the very pointer the module holds.
// Erasing an entry destroys the record together with its texts.
std::map<const void*, std::unique_ptr<ForeignFileRecord>>& foreign_records() {
    static std::map<const void*, std::unique_ptr<ForeignFileRecord>> records;
    return records;
}

// Frees records of two origins through one slot: those slot_112 made, found in the map, and those
// of wsclient, which go to its own free function.
void slot_110(qz_record** record) {
    if (!record || !*record) return;
    {
        std::lock_guard lock(foreign_records_mutex());
        // The pointer is only compared as a key, not read, so a record of the other kind can be
        // looked up here without harm.
        if (foreign_records().erase(*record) > 0) {
            *record = nullptr;
            return;
        }
    }
    // Reached only when the map does not hold the pointer; the lock has been released by then.
    wsclient::free_record(reinterpret_cast<wsclient::OwnedRecord**>(record));
}
qz_bool slot_112(int32_t server_id, const char* t, int32_t value, qz_record** record) {
    // Whatever *record points to is freed before the query, so the caller must set it to null or
    // to a live record beforehand. An earlier record from this slot is gone even when the query
    // then fails.
    slot_110(record);
    std::optional<ForeignFileInfo> info = foreign_file_info(server_id, text(t), value);
    if (!info) return 0;
    // Without a place for the record, the call still tells whether the information was found.
    if (!record) return 1;
    try {
        auto r = std::make_unique<ForeignFileRecord>();
        r->data = std::move(*info);
        const ForeignFileInfo& d = r->data;
        // The pointers are taken from r->data, not from info, whose strings were just moved away.
        r->view = {d.value, d.text.c_str(), d.s1.c_str(), d.s2.c_str(), d.s3.c_str(), d.s4.c_str(),
                   d.i1,    d.i2,           d.s5.c_str(), d.s6.c_str(), d.s7.c_str()};
        auto* handed = reinterpret_cast<qz_record*>(&r->view);
        std::lock_guard lock(foreign_records_mutex());
        // Moving the unique_ptr leaves the record itself where it is, so handed and the text
        // pointers stay valid. *record is set only after the map owns the record; if an allocation
        // throws before that, the record is destroyed and the caller gets 0.
        foreign_records().emplace(handed, std::move(r));
        *record = handed;
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}
int32_t slot_116(qz_connection* c, const char* t, int32_t value) {
    return request_116(connection_of(c), text(t), value);
}
int32_t slot_117(qz_connection* c, int64_t* a, int64_t* b) {
    return request_117(connection_of(c), a, b);
}
qz_bool slot_118() {
    return request_118() ? 1 : 0;
}

// ---- Administration ----------------------------------------------------------------------

int32_t slot_20(const char* t) {
    return admin_text(text(t));
}
int32_t slot_21(int16_t kind) {
    return admin_kind(kind);
}
int32_t slot_22(int32_t a, int32_t b) {
    return admin_pair(a, b);
}
// Slots 23 and 24 make the same request and differ only in the first argument, 0 here and 1 there.
int32_t slot_23(int32_t a, int32_t b) {
    return admin_mode(0, a, b);
}
int32_t slot_24(int32_t a, int32_t b) {
    return admin_mode(1, a, b);
}
int32_t slot_28(qz_statistics* record) {
    return server_statistics(record);
}

}  // namespace

using wsclient::install_service;

// The slot constant is a template argument, so each function is tied to its slot at compile time.
// A new service needs both its slot function above and a line here.
void install_services() {
    install_transfer_slots();

    // File offers, lists, keyed messages, status and administration requests.
    install_service<QZ_SLOT_ADMIN_TEXT>(slot_20);
    install_service<QZ_SLOT_ADMIN_KIND>(slot_21);
    install_service<QZ_SLOT_ADMIN_PAIR>(slot_22);
    install_service<QZ_SLOT_ADMIN_MODE0>(slot_23);
    install_service<QZ_SLOT_ADMIN_MODE1>(slot_24);
    install_service<QZ_SLOT_STATISTICS>(slot_28);
    install_service<QZ_SLOT_LIST_SERVERS>(slot_62);
    install_service<QZ_SLOT_KEYED_LIST>(slot_63);
    install_service<QZ_SLOT_LIST_QUERY>(slot_64);
    install_service<QZ_SLOT_RELEASE_SERVERS>(slot_release_array);
    install_service<QZ_SLOT_RELEASE_KEYED>(slot_release_array);
    install_service<QZ_SLOT_RELEASE_LIST>(slot_release_array);
    install_service<QZ_SLOT_PRESENCE_QUERY>(slot_68);
    install_service<QZ_SLOT_REGISTER_SENT_FILE>(slot_register);
    install_service<QZ_SLOT_MESSAGE_50008>(slot_74);
    install_service<QZ_SLOT_RECEIVED_FILE_STATE>(slot_75);
    install_service<QZ_SLOT_MESSAGE_50010>(slot_76);
    install_service<QZ_SLOT_FILE_OFFER_CHAT>(slot_77);
    install_service<QZ_SLOT_DELIVER_FILE_OFFER>(slot_78);
    install_service<QZ_SLOT_MESSAGE_50016>(slot_83);
    install_service<QZ_SLOT_STRING_LIST>(slot_88);
    install_service<QZ_SLOT_RELEASE_STRING_LIST>(slot_89);
    install_service<QZ_SLOT_KEYED_MESSAGE>(slot_94);
    install_service<QZ_SLOT_FREE_RECORD>(slot_110);
    install_service<QZ_SLOT_FOREIGN_FILE_INFO>(slot_112);
    install_service<QZ_SLOT_REQUEST_5001C>(slot_116);
    install_service<QZ_SLOT_REQUEST_5001E>(slot_117);
    install_service<QZ_SLOT_REQUEST_5001F>(slot_118);
}

}  // namespace transfer
