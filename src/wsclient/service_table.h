// The host's service table, one line per slot: its number, its name in sdk/qzmodule.h
// (QZ_SLOT_<name>), the function type, what its placeholder returns until the slot is
// installed, and the library that installs it. A new slot is one line here, its enum entry
// and type in the SDK header (checked against this line below) and its install call.
//
// The placeholder's value is for slots that return a number or qz_bool; a slot that returns
// a pointer gets null and one that returns nothing gets nothing (written 0 here).
#pragma once

#include <cstdint>
#include <iterator>
#include <type_traits>

#include "sdk/qzmodule.h"

namespace wsclient {

// The library whose install_services() (or, for the shell, install_module_services())
// fills a slot.
enum class ServiceOwner { wsclient, transfer, group, shell };

// clang-format off
#define QZ_SERVICE_TABLE(X) \
    X(1,   QUERY,                   qz_query_fn,                   -1, wsclient) \
    X(2,   EXECUTE,                 qz_execute_fn,                 -1, wsclient) \
    X(3,   UPLOAD_FILE,             qz_upload_file_fn,             -1, transfer) \
    X(4,   DOWNLOAD_FILE,           qz_download_file_fn,           -1, transfer) \
    X(5,   DELETE_FILE,             qz_delete_file_fn,             0,  transfer) \
    X(6,   CONFIG_GET,              qz_config_get_fn,              0,  wsclient) \
    X(7,   CONFIG_SET,              qz_config_set_fn,              0,  wsclient) \
    X(8,   RUN_MODULE,              qz_run_module_fn,              -1, shell) \
    X(9,   CELL_TEXT,               qz_cell_text_fn,               0,  wsclient) \
    X(10,  RELEASE,                 qz_release_fn,                 0,  wsclient) \
    X(11,  RECORDSET_QUERY,         qz_recordset_query_fn,         -1, wsclient) \
    X(12,  RECORDSET_NODE,          qz_recordset_node_fn,          -1, wsclient) \
    X(13,  RECORDSET_CHILD,         qz_recordset_child_fn,         0,  wsclient) \
    X(14,  RECORDSET_RELEASE,       qz_recordset_release_fn,       0,  wsclient) \
    X(15,  DIMENSIONS,              qz_dimensions_fn,              0,  wsclient) \
    X(16,  AES_ENCRYPT,             qz_aes_encrypt_fn,             0,  wsclient) \
    X(17,  AES_DECRYPT,             qz_aes_decrypt_fn,             0,  wsclient) \
    X(18,  TO_HEX,                  qz_to_hex_fn,                  0,  wsclient) \
    X(19,  FROM_HEX,                qz_from_hex_fn,                0,  wsclient) \
    X(20,  ADMIN_TEXT,              qz_admin_text_fn,              -1, transfer) \
    X(21,  ADMIN_KIND,              qz_admin_kind_fn,              -1, transfer) \
    X(22,  ADMIN_PAIR,              qz_admin_pair_fn,              -1, transfer) \
    X(23,  ADMIN_MODE0,             qz_admin_pair_fn,              -1, transfer) \
    X(24,  ADMIN_MODE1,             qz_admin_pair_fn,              -1, transfer) \
    X(25,  EXECUTE_LIST,            qz_execute_list_fn,            -1, wsclient) \
    X(26,  PROGRESS,                qz_progress_window_fn,         0,  transfer) \
    X(27,  MD5,                     qz_md5_fn,                     0,  wsclient) \
    X(28,  STATISTICS,              qz_statistics_fn,              -1, transfer) \
    X(29,  PREPARE,                 qz_prepare_fn,                 -1, wsclient) \
    X(30,  ADD_ROW,                 qz_add_row_fn,                 -1, wsclient) \
    X(31,  BIND_INT,                qz_bind_int_fn,                -1, wsclient) \
    X(32,  BIND_TEXT,               qz_bind_text_fn,               -1, wsclient) \
    X(33,  BIND_PAIR,               qz_bind_pair_fn,               -1, wsclient) \
    X(34,  BIND_BYTES,              qz_bind_bytes_fn,              -1, wsclient) \
    X(35,  BIND_NULL,               qz_bind_null_fn,               -1, wsclient) \
    X(36,  BIND_OUTPUT,             qz_bind_output_fn,             -1, wsclient) \
    X(37,  EXECUTE_QUERY,           qz_execute_query_fn,           -1, wsclient) \
    X(38,  EXECUTE_UPDATE,          qz_execute_update_fn,          -1, wsclient) \
    X(39,  BATCH_CREATE,            qz_batch_create_fn,            -1, wsclient) \
    X(40,  BATCH_EXECUTE,           qz_batch_execute_fn,           -1, wsclient) \
    X(41,  BATCH_RELEASE,           qz_batch_release_fn,           0,  wsclient) \
    X(42,  BATCH_ADD,               qz_batch_add_fn,               -1, wsclient) \
    X(43,  BATCH_ADD_ROW,           qz_batch_add_row_fn,           -1, wsclient) \
    X(44,  BATCH_BIND_INT,          qz_batch_bind_int_fn,          -1, wsclient) \
    X(45,  BATCH_BIND_TEXT,         qz_batch_bind_text_fn,         -1, wsclient) \
    X(46,  BATCH_BIND_PAIR,         qz_batch_bind_pair_fn,         -1, wsclient) \
    X(47,  BATCH_BIND_BYTES,        qz_batch_bind_bytes_fn,        -1, wsclient) \
    X(48,  BATCH_BIND_NULL,         qz_batch_bind_null_fn,         -1, wsclient) \
    X(49,  BATCH_BIND_NULL2,        qz_batch_bind_null2_fn,        -1, wsclient) \
    X(50,  AES_PADDED_LENGTH,       qz_aes_padded_length_fn,       -1, wsclient) \
    X(51,  CELL_LENGTH,             qz_cell_length_fn,             0,  wsclient) \
    X(52,  NEW_ATTACHED_CONNECTION, qz_new_attached_connection_fn, 0,  wsclient) \
    X(53,  FREE_CONNECTION,         qz_free_connection_fn,         0,  wsclient) \
    X(54,  EXECUTE_QUERY_ON,        qz_execute_query_on_fn,        -1, wsclient) \
    X(55,  REQUEST_UPLOAD,          qz_request_upload_fn,          -1, transfer) \
    X(56,  SEND_UPLOAD_DATA,        qz_send_upload_data_fn,        -1, transfer) \
    X(57,  FINISH_UPLOAD,           qz_finish_upload_fn,           -1, transfer) \
    X(58,  REQUEST_DOWNLOAD,        qz_request_download_fn,        -1, transfer) \
    X(59,  RECEIVE_DOWNLOAD_DATA,   qz_receive_download_data_fn,   -1, transfer) \
    X(60,  FINISH_DOWNLOAD,         qz_finish_download_fn,         -1, transfer) \
    X(61,  FILE_MD5,                qz_file_md5_fn,                0,  transfer) \
    X(62,  LIST_SERVERS,            qz_list_servers_fn,            0,  transfer) \
    X(63,  KEYED_LIST,              qz_keyed_list_fn,              0,  transfer) \
    X(64,  LIST_QUERY,              qz_list_query_fn,              0,  transfer) \
    X(65,  RELEASE_SERVERS,         qz_release_array_fn,           0,  transfer) \
    X(66,  RELEASE_KEYED,           qz_release_array_fn,           0,  transfer) \
    X(67,  RELEASE_LIST,            qz_release_array_fn,           0,  transfer) \
    X(68,  PRESENCE_QUERY,          qz_presence_query_fn,          0,  transfer) \
    X(69,  LOOKUP_SERVER,           qz_lookup_server_fn,           0,  wsclient) \
    X(70,  OPEN_SERVER_FOR_FILE,    qz_open_server_for_file_fn,    0,  wsclient) \
    X(71,  UPLOAD_FILE_ON,          qz_upload_file_on_fn,          -1, transfer) \
    X(72,  DOWNLOAD_FILE_ON,        qz_download_file_on_fn,        -1, transfer) \
    X(73,  REGISTER_SENT_FILE,      qz_register_sent_file_fn,      -1, transfer) \
    X(74,  MESSAGE_50008,           qz_message_50008_fn,           -1, transfer) \
    X(75,  RECEIVED_FILE_STATE,     qz_received_file_state_fn,     -1, transfer) \
    X(76,  MESSAGE_50010,           qz_message_50010_fn,           -1, transfer) \
    X(77,  FILE_OFFER_CHAT,         qz_file_offer_chat_fn,         -1, transfer) \
    X(78,  DELIVER_FILE_OFFER,      qz_deliver_file_offer_fn,      -1, transfer) \
    X(79,  EXECUTE_UPDATE_EX,       qz_execute_update_ex_fn,       -1, wsclient) \
    X(80,  DELETE_FILE_ON,          qz_delete_file_on_fn,          0,  transfer) \
    X(81,  UPLOAD_FOLDER,           qz_upload_folder_fn,           -1, transfer) \
    X(82,  DOWNLOAD_FOLDER,         qz_download_folder_fn,         -1, transfer) \
    X(83,  MESSAGE_50016,           qz_message_50016_fn,           0,  transfer) \
    X(84,  OPEN_SERVER,             qz_open_server_fn,             0,  wsclient) \
    X(85,  CONFIG_SAVE,             qz_config_save_fn,             0,  wsclient) \
    X(86,  CONFIG_GET_DEFAULT,      qz_config_get_default_fn,      0,  wsclient) \
    X(87,  CONFIG_GET_INT,          qz_config_get_int_fn,          -1, wsclient) \
    X(88,  STRING_LIST,             qz_string_list_fn,             0,  transfer) \
    X(89,  RELEASE_STRING_LIST,     qz_release_string_list_fn,     0,  transfer) \
    X(90,  LOAD_BITMAP,             qz_load_bitmap_fn,             0,  shell) \
    X(91,  LOAD_ICON,               qz_load_icon_fn,               0,  shell) \
    X(92,  LOAD_RESOURCE,           qz_load_resource_fn,           0,  shell) \
    X(93,  DELETE_FILES,            qz_delete_files_fn,            0,  transfer) \
    X(94,  KEYED_MESSAGE,           qz_keyed_message_fn,           0,  transfer) \
    X(95,  CREATE_GROUP,            qz_create_group_fn,            -1, group) \
    X(96,  UPDATE_GROUP,            qz_update_group_fn,            -1, group) \
    X(97,  DISSOLVE_GROUP,          qz_group_id_fn,                -1, group) \
    X(98,  ADD_GROUP_USERS,         qz_group_users_fn,             -1, group) \
    X(99,  REMOVE_GROUP_USERS,      qz_group_users_fn,             -1, group) \
    X(100, QUIT_GROUP,              qz_group_id_fn,                -1, group) \
    X(101, LOAD_GROUP_INFO,         qz_load_group_info_fn,         -1, group) \
    X(102, LOAD_GROUP_INFO_BY_ID,   qz_load_group_info_by_id_fn,   -1, group) \
    X(103, LOAD_GROUP_USER,         qz_load_group_list_fn,         -1, group) \
    X(104, LOAD_GROUP_MSG_HIS,      qz_load_group_list_fn,         -1, group) \
    X(105, LOAD_GROUP_FILE,         qz_load_group_list_fn,         -1, group) \
    X(106, SEND_GROUP_MSG,          qz_send_group_msg_fn,          -1, group) \
    X(107, SHARE_GROUP_FILE,        qz_share_group_file_fn,        -1, group) \
    X(108, DOWNLOAD_GROUP_FILE,     qz_download_group_file_fn,     -1, group) \
    X(109, DELETE_GROUP_FILES,      qz_delete_group_files_fn,      -1, group) \
    X(110, FREE_RECORD,             qz_free_record_fn,             0,  transfer) \
    X(111, FREE_RECORD_LIST,        qz_free_record_list_fn,        0,  group) \
    X(112, FOREIGN_FILE_INFO,       qz_foreign_file_info_fn,       0,  transfer) \
    X(113, TEXT_LIST,               qz_text_list_fn,               0,  wsclient) \
    X(114, TEXT_LIST_COUNT,         qz_text_list_count_fn,         -1, wsclient) \
    X(115, TEXT_LIST_CONTAINS,      qz_text_list_contains_fn,      0,  wsclient) \
    X(116, REQUEST_5001C,           qz_request_5001c_fn,           -1, transfer) \
    X(117, REQUEST_5001E,           qz_request_5001e_fn,           -1, transfer) \
    X(118, REQUEST_5001F,           qz_request_5001f_fn,           0,  transfer)
// clang-format on

struct ServiceSlot {
    int32_t number;
    const char* name;
    ServiceOwner owner;
};

inline constexpr ServiceSlot service_table[] = {
#define QZ_SERVICE_ENTRY(n, name, type, fail, owner) {n, #name, ServiceOwner::owner},
    QZ_SERVICE_TABLE(QZ_SERVICE_ENTRY)
#undef QZ_SERVICE_ENTRY
};

// Slots a later library wraps: it installs its own function over the owner's and hands on
// what is not its own (the group records beside the transfer's in slot 110).
struct WrappedSlot {
    int32_t number;
    ServiceOwner by;
};
inline constexpr WrappedSlot wrapped_services[] = {{QZ_SLOT_FREE_RECORD, ServiceOwner::group}};

// How often a library installs slot n: once when it owns the slot, once when it wraps it.
constexpr int32_t installs_by(const ServiceSlot& slot, ServiceOwner library) {
    int32_t n = slot.owner == library ? 1 : 0;
    for (const auto& w : wrapped_services) n += w.number == slot.number && w.by == library;
    return n;
}

constexpr int32_t service_count = static_cast<int32_t>(std::size(service_table));

// Slot n is the table's n-th line: none left out, none twice.
constexpr bool numbered_in_order() {
    for (int32_t i = 0; i < service_count; ++i)
        if (service_table[i].number != i + 1) return false;
    return true;
}
static_assert(numbered_in_order(), "service table lines out of order, missing or doubled");
static_assert(service_count == 118, "the module interface has 118 slots");

template <class F>
struct ServiceReturn;
template <class R, class... A>
struct ServiceReturn<R (*)(A...)> {
    using type = R;
    static constexpr bool null_or_nothing = std::is_pointer_v<R> || std::is_void_v<R>;
};

// The SDK's enum and types agree with the table.
#define QZ_SERVICE_CHECK(n, name, type, fail, owner)                                \
    static_assert(QZ_SLOT_##name == n, "QZ_SLOT_" #name " differs from the table"); \
    static_assert(fail == 0 || !ServiceReturn<type>::null_or_nothing,               \
                  "slot " #n " returns null or nothing: write 0");
QZ_SERVICE_TABLE(QZ_SERVICE_CHECK)
#undef QZ_SERVICE_CHECK

// The function type of slot n.
template <int32_t n>
struct ServiceType;
#define QZ_SERVICE_TYPE(n, name, type, fail, owner) \
    template <>                                     \
    struct ServiceType<n> {                         \
        using fn = type;                            \
    };
QZ_SERVICE_TABLE(QZ_SERVICE_TYPE)
#undef QZ_SERVICE_TYPE

}  // namespace wsclient
