/*
 * Puts the group operations behind the C function slots that modules call. Each adapter turns C
 * arguments into C++ ones, calls the operation and returns its code, or -1 when an argument is
 * unusable. Loaded records leave through hand_out as C views; records coming in may be such views
 * or the client's own C++ objects, and the registry of views decides which. Installation happens
 * once at start and chains the single-record free slot to the function that held it before.
 */
#include "group/services.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "group/file_services.h"
#include "group/operations.h"
#include "group/record_views.h"
#include "sdk/qzmodule.h"
#include "wsclient/record.h"
#include "wsclient/services.h"

namespace group {

namespace {

// Slot 110 as installed before ours (slot 112's records), for records that are not groups'.
qz_free_record_fn other_free_record = nullptr;

// The registry is asked first because a view is not an object the earlier function could free.
// With no earlier function, a record that is not ours is left alone.
void slot_110(qz_record** record) {
    if (free_handed(record)) return;
    if (other_free_record) other_free_record(record);
}
// The client's own windows free the lists their loads made through slot 111 as well.
void slot_111(qz_record_list** list) {
    // A pointer the registry does not know is taken to be a RecordList, so callers must pass
    // nothing else.
    if (!free_handed(list)) wsclient::free_record_list(reinterpret_cast<RecordList**>(list));
}

// Constructing a std::string from a null pointer is undefined, so null becomes an empty text.
std::string text(const char* s) {
    return s ? std::string(s) : std::string();
}

// The client's own windows pass their C++ records and lists through the slots; a module
// passes back the views a load handed out.
const OwnedRecord* record_of(const qz_record* r) {
    // The lookup has to come before the cast: a view is a plain C struct, and a dynamic_cast on it
    // as an OwnedRecord would be undefined. A pointer not found must therefore be a real
    // OwnedRecord.
    const OwnedRecord* handed = handed_record(r);
    return handed ? handed : reinterpret_cast<const OwnedRecord*>(r);
}
const RecordList* list_of(const qz_record_list* l) {
    const RecordList* handed = handed_list(l);
    return handed ? handed : reinterpret_cast<const RecordList*>(l);
}

// Members arrive as user records or as the member records a load returned.
bool users_of(const qz_record_list* l, std::vector<UserRecord>& out) {
    // On false, out may already hold the users before the offending record, so callers must drop
    // it. An empty list is accepted and adds nobody.
    if (!l) return false;
    for (const OwnedRecord* r : *list_of(l)) {
        if (auto* u = dynamic_cast<const UserItem*>(r))
            out.push_back(*u);
        else if (auto* m = dynamic_cast<const GroupMember*>(r))
            out.push_back(m->user);
        else
            return false;
    }
    return true;
}

// A load into a list of its own, handed out in place of the one *out held.
template <class Load>
int32_t load_into(qz_record_list** out, Load load) {
    if (!out) return -1;
    // Reads *out in order to free it, so the caller must set it to null or to a list before the
    // first call. The old list is gone even when the load then fails.
    slot_111(out);
    RecordList* list = nullptr;
    const int32_t r = load(&list);
    *out = hand_out(list);
    return r;
}

// The outputs are written only on success, and either may be null. ctime_out must have room for
// QZ_TIME_TEXT_SIZE bytes.
int32_t slot_95(const char* name, int32_t* id_out, char* ctime_out) {
    int id = -1;
    std::string ctime;
    int r = createGroup(text(name), &id, &ctime);
    if (r == 0) {
        if (id_out) *id_out = id;
        if (ctime_out) {
            // A longer time text is cut so that the terminating zero still fits.
            std::size_t n = std::min(ctime.size(), std::size_t{QZ_TIME_TEXT_SIZE - 1});
            std::memcpy(ctime_out, ctime.data(), n);
            ctime_out[n] = '\0';
        }
    }
    return r;
}
int32_t slot_96(int32_t id, const char* name, const char* bulletin) {
    return updateGroup(id, text(name), text(bulletin));
}
int32_t slot_98(int32_t id, const qz_record_list* members) {
    std::vector<UserRecord> users;
    // A null list or a record of another type gives -1 before any request is made.
    return users_of(members, users) ? addGroupUsers(id, users) : -1;
}
int32_t slot_99(int32_t id, const qz_record_list* members) {
    std::vector<UserRecord> users;
    return users_of(members, users) ? removeGroupUsers(id, users) : -1;
}
int32_t slot_101(qz_record_list** out) {
    return load_into(out, [](RecordList** l) { return loadGroupInfo(l); });
}
int32_t slot_102(int32_t id, qz_record** out) {
    if (!out) return -1;
    // The same steps as load_into, for one record: *out must be null or a record on entry, and it
    // is freed before the load.
    slot_110(out);
    OwnedRecord* record = nullptr;
    const int32_t r = loadGroupInfoById(id, &record);
    *out = hand_out(record);
    return r;
}
int32_t slot_103(int32_t id, qz_record_list** out) {
    return load_into(out, [id](RecordList** l) { return loadGroupUser(id, l); });
}
int32_t slot_104(int32_t id, qz_record_list** out) {
    return load_into(out, [id](RecordList** l) { return loadGroupMsgHis(id, l); });
}
int32_t slot_105(int32_t id, qz_record_list** out) {
    return load_into(out, [id](RecordList** l) { return loadGroupFile(id, l); });
}
int32_t slot_106(int32_t id, const char* content, int32_t length) {
    if (!content || length < 0) return -1;
    // Copied by length, not up to a terminator, so the content may hold zero bytes and need not
    // end in one.
    return sendGroupMsg(id, std::string(content, static_cast<std::size_t>(length)));
}
int32_t slot_107(int32_t id, const char* path, qz_progress_fn cb, intptr_t user) {
    return shareGroupFile(id, text(path), cb, user);
}
int32_t slot_108(const qz_record* file, const char* folder, const char* target, qz_progress_fn cb,
                 intptr_t user) {
    // Null is tested before record_of, and a record that is not a GroupFile yields -1 through the
    // failed cast.
    auto* f = file ? dynamic_cast<const GroupFile*>(record_of(file)) : nullptr;
    return f ? downloadGroupFile(*f, text(folder), text(target), cb, user) : -1;
}
int32_t slot_109(int32_t id, const qz_record_list* files, qz_progress_fn cb, intptr_t user) {
    // The list is translated as a whole; deleteGroupFiles itself checks the type of its records.
    return files ? deleteGroupFiles(id, *list_of(files), cb, user) : -1;
}

}  // namespace

using wsclient::install_service;

void install_services() {
    // Set before the slots are filled, so that a file slot never runs with the placeholder
    // services that just report an unsupported operation.
    set_file_services(work_server_file_services());
    install_service<QZ_SLOT_CREATE_GROUP>(slot_95);
    install_service<QZ_SLOT_UPDATE_GROUP>(slot_96);
    // The plus turns the captureless lambda into a plain function pointer.
    install_service<QZ_SLOT_DISSOLVE_GROUP>(
        +[](int32_t id) -> int32_t { return dissolveGroup(id); });
    install_service<QZ_SLOT_ADD_GROUP_USERS>(slot_98);
    install_service<QZ_SLOT_REMOVE_GROUP_USERS>(slot_99);
    install_service<QZ_SLOT_QUIT_GROUP>(+[](int32_t id) -> int32_t { return quitGroup(id); });
    install_service<QZ_SLOT_LOAD_GROUP_INFO>(slot_101);
    install_service<QZ_SLOT_LOAD_GROUP_INFO_BY_ID>(slot_102);
    install_service<QZ_SLOT_LOAD_GROUP_USER>(slot_103);
    install_service<QZ_SLOT_LOAD_GROUP_MSG_HIS>(slot_104);
    install_service<QZ_SLOT_LOAD_GROUP_FILE>(slot_105);
    install_service<QZ_SLOT_SEND_GROUP_MSG>(slot_106);
    install_service<QZ_SLOT_SHARE_GROUP_FILE>(slot_107);
    install_service<QZ_SLOT_DOWNLOAD_GROUP_FILE>(slot_108);
    install_service<QZ_SLOT_DELETE_GROUP_FILES>(slot_109);
    // Must be read before the slot is overwritten below. If this runs a second time the slot
    // already holds slot_110; remembering that would make it call itself without end for a record
    // that is not ours.
    if (auto* before =
            reinterpret_cast<qz_free_record_fn>(wsclient::get_service(QZ_SLOT_FREE_RECORD));
        before != slot_110)
        other_free_record = before;
    install_service<QZ_SLOT_FREE_RECORD>(slot_110);
    install_service<QZ_SLOT_FREE_RECORD_LIST>(slot_111);
}

}  // namespace group
