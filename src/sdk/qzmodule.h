/* qzmodule.h: what a function module compiles against.
 *
 * A module is a shared library (.so) that exports the six entry points below. The host hands
 * it a service getter in initDll; get_service(n) gives host function n (1 to 118) as void*,
 * to be cast to the slot's type declared here (qz_<name>_fn, slot number QZ_SLOT_<NAME>).
 * Numbers outside 1..118 give NULL. Every slot always holds a function; one whose work the
 * host does not offer yet shows "不支持的操作" and returns the slot's failure value.
 *
 * Conventions for every slot:
 * - Texts (const char*) are GBK byte strings, zero-terminated unless a length is passed.
 *   Local paths are native (UTF-8 on Linux), never GBK.
 * - Integers are 32-bit unless the type says otherwise. Handles are never 0 or -1; -1 is
 *   failure.
 * - A failing slot shows the error to the person itself and returns its failure value:
 *   -1 for handles and statuses, NULL for texts and objects, 0 for qz_bool. Slots marked
 *   "silent" show nothing. No slot lets an exception reach the module.
 * - Arguments are only read during the call unless said otherwise; the host keeps no
 *   pointer into caller memory after returning (except qz_bind_bytes_fn, see there).
 * - Records are little-endian with the fixed sizes given; text fields are zero-terminated
 *   and a longer text is cut to the field size minus one. Where the 32-bit layout kept a
 *   pointer in a 32-bit field, the field is widened to a pointer here (marked "widened").
 *
 * The header is plain C (C99 and C++), with no dependency beyond <stddef.h> and <stdint.h>.
 *
 * Building a module:
 * - A shared library (-shared -fPIC) whose file name ends in ".so": the host refuses any
 *   other name the catalogue gives (application error 16). Build with hidden visibility
 *   (-fvisibility=hidden) and export the entry points with QZ_MODULE_EXPORT.
 * - C++ with GCC: -fno-gnu-unique. GCC otherwise gives template and inline statics a
 *   "unique" binding, and the loader then never unloads the library: its statics and
 *   threads outlive destoryDll, and a later version loads beside the old one. Never link
 *   with -z nodelete for the same reason.
 * - Self-contained: the host loads a module from a sealed copy of the bytes it checked,
 *   not from its file, so $ORIGIN and a folder beside the module mean nothing and a
 *   companion library is never found. Link your own code statically (a static library,
 *   -static-libgcc where needed); depend only on what the loader finds in the system's
 *   own paths (the C and C++ runtimes, and the host's Qt 6 for a module with windows).
 * - Signed: the host loads only a library that carries the deployment's signature
 *   (`qzsign sign KEY FILE` after linking; cmake's qz_module() does it).
 * - The program folder is the configuration value "apppath" (slot 6), which only the host
 *   sets; a module keeps its own files under a name of its own there or in the user's
 *   private folders, never in a shared temporary folder under a fixed name.
 *
 * Threads: getDllInfo, initDll and work run on the thread that asked for the module (slot
 * 8 and the resource slots 90 to 92), which is the user-interface thread for every call the
 * client's own windows make; the host waits for work to return. queryCanQuit,
 * stopAllThread and destoryDll run on the user-interface thread. A module that starts
 * threads of its own ends them in stopAllThread (or destoryDll at the latest), and makes
 * and touches windows only on the user-interface thread.
 */
#ifndef QZMODULE_H
#define QZMODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t qz_bool; /* 0 false, 1 true */

/* A work-server connection of the host (from slots 52, 70, 84; freed with slot 53). */
typedef struct qz_connection qz_connection;

/* Records made by the host and freed by the module through slot 110 (one record) or 111 (a
 * list of records): group records (slots 101 to 105) and the file information of slot 112.
 * A record is read by casting it to the layout its slot names: qz_foreign_file_info (slot
 * 112), qz_group_info (101, 102), qz_group_member (103), qz_group_message (104) or
 * qz_group_file (105); see "Group records" below. */
typedef struct qz_record qz_record;
typedef struct qz_record_list qz_record_list;

/* The getter: host function n, or NULL outside 1..118. */
typedef void* (*qz_get_service_fn)(int32_t n);

/* ---- Module entry points (exported by the module, plain or with a leading underscore) --- */

/* Entry points and other exports of a module are declared with QZ_MODULE_EXPORT, so that
 * they stay visible when the module hides everything else:
 *   QZ_MODULE_EXPORT int32_t work(intptr_t a, intptr_t b) { ... }                         */
#ifdef __cplusplus
#define QZ_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define QZ_MODULE_EXPORT __attribute__((visibility("default")))
#endif

#define QZ_MODULE_INFO_SIZE 288
/* What getDllInfo fills: the host zeroes the record and reads only the version. The other
 * fields tell a server that stores the module (qzserver init --demo) what to offer. */
typedef struct qz_module_info {
    int32_t code;    /* offset 0: the module's code in the catalogue */
    int32_t version; /* offset 4: compared with the catalogue's version */
    char name[256];  /* offset 8: GBK, shown as the application's name */
    int32_t flags;   /* offset 264: QZ_MODULE_APPLICATION when users open it themselves */
    int32_t icon;    /* offset 268: resource id of its icon (slot 91), 0 for none */
    char reserved_[16];
} qz_module_info;
#define QZ_MODULE_APPLICATION 1
/* Fills at least QZ_MODULE_INFO_SIZE bytes (a qz_module_info). */
typedef void (*qz_getDllInfo_fn)(void* info);
/* Once after loading, before the first work. get_service stays valid until destoryDll
 * returns. main_window is the address of the client's main window (a QWidget of the
 * host's Qt 6), or 0 when the module loads while there is none (before the first login's
 * window opens, and for "_AutoLoad"); it is never updated later. It is the host's: never
 * delete it. It stays valid until the client closes its windows when it ends, which comes
 * BEFORE stopAllThread and destoryDll: do not touch it there (nor from a thread of your
 * own that may outlive it); parent your own windows to it only with that in mind, or
 * better keep them top-level and close them in destoryDll. A module loaded again at a
 * later login gets the same window. A module whose initDll runs its own code through slot
 * 8 gets application error 17 there. */
typedef void (*qz_initDll_fn)(qz_get_service_fn get_service, intptr_t main_window);
/* Every run; a and b are the caller's two values (often a record pointer and a flag). */
typedef int32_t (*qz_work_fn)(intptr_t a, intptr_t b);
/* Once, when the host ends (at the next login or when the client ends): close the windows
 * the module keeps and free what it holds. Modules end in the order of their codes, and
 * are then unloaded in that order. */
typedef void (*qz_destoryDll_fn)(void);
/* Non-zero: the module agrees that the client quits. Optional. Asked in the order of the
 * modules' codes; the first that answers 0 ends the asking. */
typedef int32_t (*qz_queryCanQuit_fn)(void);
/* Optional: ends the module's own threads; called once before any destoryDll. */
typedef void (*qz_stopAllThread_fn)(void);

/* ---- Applications (the applications page) ----------------------------------------------
 * Clicking an application whose b_func_code is not "0" first runs that module with
 * (text output, integer output): a zero-filled buffer of QZ_APP_TEXT_OUTPUT_SIZE bytes and
 * an int32 set to 0. Only when it sets the integer to 1 (or b_func_code is "0") does the
 * module func_code run, with (const qz_app_entry*, 0); the entry is valid during the call. */
#define QZ_APP_FIELD_SIZE 256
#define QZ_APP_TEXT_OUTPUT_SIZE 1024
typedef struct qz_app_entry { /* 1536 bytes; GBK, zero-terminated */
    char id[QZ_APP_FIELD_SIZE];
    char name[QZ_APP_FIELD_SIZE];
    char func_code[QZ_APP_FIELD_SIZE];
    char app_pic_id[QZ_APP_FIELD_SIZE];
    char win_pic_id[QZ_APP_FIELD_SIZE];
    char b_func_code[QZ_APP_FIELD_SIZE];
} qz_app_entry;

/* ---- Resources (the resource module 0x1000000E, slots 90 to 92) ------------------------
 * A picture: width x height pixels of 32-bit BGRA (bytes B, G, R, A; alpha straight, not
 * premultiplied), rows top to bottom, bytes_per_line bytes apart. */
typedef struct qz_bitmap {
    int32_t width;
    int32_t height;
    int32_t bytes_per_line;
    int32_t reserved_;
    const uint8_t* pixels;
} qz_bitmap;

/* Resource types the resource module knows; any other type text names raw data. */
#define QZ_RESOURCE_BITMAP "BITMAP"     /* data is a qz_bitmap (its size: sizeof(qz_bitmap)) */
#define QZ_RESOURCE_ICON "ICON"         /* a qz_bitmap of the icon's default size, 32 x 32 */
#define QZ_RESOURCE_ICON_SMALL "ICON16" /* the same icon at 16 x 16 */
#define QZ_RESOURCE_PNG "PNG"           /* the icon's 32 x 32 picture as a PNG file */

/* The one export of the resource module, under this name: the resource id of the given
 * type and its size in bytes, or NULL (size 0) when it has none. Everything it returns
 * belongs to the module and stays valid while the module is loaded, that is until the host
 * that loaded it ends (the next login or the program's end): nobody frees it, and a caller
 * that keeps a picture longer copies it. */
#define QZ_RESOURCE_EXPORT "qzFindResource"
typedef const void* (*qz_find_resource_fn)(uint16_t id, const char* type, int32_t* size_out);

/* Resource ids of the client's pictures. Each has ICON, ICON16 and PNG forms; the bitmaps
 * are the 32 x 32 forms of the same pictures. */
enum {
    QZ_RES_FRIEND_ONLINE = 1001,  /* a friend who is logged in */
    QZ_RES_FRIEND_OFFLINE = 1002, /* a friend who is not */
    QZ_RES_GROUP = 1003,          /* a group of the group list */
    QZ_RES_GROUP_ADMIN = 1050,    /* administrator of a group (member list) */
    QZ_RES_TRAY = 149,            /* the notification-area icon */
    QZ_RES_BUTTON_ADD_FRIEND = 1101,
    QZ_RES_BUTTON_FILES = 1102,
    QZ_RES_BUTTON_OPTIONS = 1103,
    QZ_RES_BUTTON_QUIT = 1104,
    QZ_RES_BUTTON_SEND = 1105,
    QZ_RES_APP_FILES = 1201, /* application icons of the applications page */
    QZ_RES_APP_HISTORY = 1202,
    QZ_RES_APP_MANUAL = 1203,
    QZ_RES_APP_SAMPLE = 1204,
    QZ_RES_APP_CHART = 1205,
    QZ_RES_APP_CONTACTS = 1206
};

/* ---- Progress callback (transfers) ------------------------------------------------------ */

/* kind 0 begin (amount = total units, text = first line), 1 advance (amount = units to add),
 * 2 end (amount 0, text empty, NULL or "完成"). Return non-zero to go on; 0 at kind 0 or 1
 * stops the transfer. user is the caller's value, passed back unchanged (widened). */
typedef int32_t (*qz_progress_fn)(int32_t kind, int32_t amount, const char* text, intptr_t user);

/* Slot 26's record. */
typedef struct qz_progress_record {
    int32_t kind; /* 0 begin, 1 advance, 2 end */
    int32_t amount;
    const char* text; /* GBK, zero-terminated; widened */
} qz_progress_record;

/* ---- Records of the built-in modules the friend list and the main window call ------------ */

/* One picked user of the user picker (0x10000003): 652 bytes. */
typedef struct qz_picked_user {
    int32_t server_id;
    int32_t user_id;
    char unused[132];
    char division[128];
    char division_name[128];
    char user_code[128];
    char user_name[128];
} qz_picked_user;

/* The user picker's record, called as (0, record): 166,928 bytes. The caller sets capacity
 * 256, count 0, result 0 and flag 1 and zero-fills the users; the module writes count (at
 * most capacity), the users and result 1 when the person confirmed. */
typedef struct qz_user_picker_record {
    int32_t capacity;
    int32_t count;
    qz_picked_user users[256];
    int32_t result;
    int32_t flag;
} qz_user_picker_record;

/* The text editor (0x10000006), called as (input, output). mode 0 edits a friend's remark,
 * 1 a group name. The output's confirmed flag is set to 0 by the caller. */
typedef struct qz_text_editor_input {
    char text[50];
    char zero[2];
    int32_t mode;
} qz_text_editor_input;
typedef struct qz_text_editor_output {
    char text[52];
    int32_t confirmed;
} qz_text_editor_output;

/* The profile viewer (0x10000005), called as (input, output): the person's server number,
 * division code, user number (decimal texts) and current remark; is_friend 0 for a stranger.
 * Output result 1: text is a new remark to store. */
typedef struct qz_profile_input {
    char server_id[50];
    char division[50];
    char user_id[50];
    char remark[50];
    int32_t is_friend;
} qz_profile_input;
typedef struct qz_profile_output {
    char text[52];
    int32_t result;
} qz_profile_output;

/* The close prompt (0x10000008), called as (0, record). The caller passes the close setting
 * as choice (1 = closing hides) and hint 1; the module sets result 1 when the person
 * answered, and then its choice 1 means quit (the two meanings of choice differ: kept as the
 * client has always used them) and hint > 0 means ask again next time. */
typedef struct qz_close_prompt_record {
    int32_t result;
    int32_t choice;
    int32_t hint;
} qz_close_prompt_record;

/* The file manager's request (0x10000001), called as (request, 0): 3580 bytes. The client
 * sends file number, user number and server number -1, zero texts and mode 2 (new files
 * announced) or 3 (files sent or received). */
typedef struct qz_file_manager_request {
    int32_t file_id;
    char name[256];
    char folder[260];
    char text1[1024];
    int32_t user_id;
    char user_name[500];
    char division[500];
    int32_t server_id;
    char text2[1024];
    int32_t mode;
} qz_file_manager_request;

/* ---- Records of the built-in modules the conversations and the group list call ------------ */

/* The conversation history (0x10000004), called as (record, 0): the friend whose conversation
 * with the session's own user is shown. 20 bytes, zero-filled by the caller. */
typedef struct qz_history_record {
    int32_t server_id; /* offset 0 */
    char division[8];  /* offset 4: at most 7 bytes and a NUL */
    int32_t user_id;   /* offset 12 */
    int32_t zero;      /* offset 16: 0 */
} qz_history_record;

/* The screenshot tool (0x1000000B), called as (0, qz_bitmap** handle) with *handle NULL (the
 * 4-byte handle, widened). Esc or a selection of nothing leaves it NULL. Otherwise *handle is
 * one block from malloc, the qz_bitmap followed by its pixels (bytes_per_line = 4 x width),
 * and the caller releases it with free() once it has copied the picture. */
typedef qz_bitmap* qz_screenshot_handle;

/* The new group name (0x1000000F), called as (0, record): 56 bytes, the caller sets confirmed
 * to 0. Non-zero confirmed: name (GBK, not empty) is the new group's name. */
typedef struct qz_group_name_record {
    char name[52];
    int32_t confirmed;
} qz_group_name_record;

/* Edit group data (0x10000010), called as (request, 0) with mode 1 and the group record as
 * the group list holds it. Role 1 (the user administers the group) may change the name and
 * the bulletin, which the module stores itself (slot 96); any other role only views them.
 * The module sets result 1 when it stored new data, and name and bulletin then hold it. */
#define QZ_GROUP_EDIT_MODE 1
typedef struct qz_group_edit_request {
    int32_t mode;        /* offset 0: QZ_GROUP_EDIT_MODE */
    int32_t group_id;    /* offset 4 */
    char name[256];      /* offset 8: group_name */
    char bulletin[1024]; /* offset 264: group_bulletin */
    char ctime[32];      /* offset 1288: as the group server formats it */
    int32_t role;        /* offset 1320: 1 administrator, 2 member */
    int32_t result;      /* offset 1324: 0 from the caller */
} qz_group_edit_request;

/* The group history (0x10000012): (QZ_GROUP_HISTORY_OPEN, group) opens it, or brings it to the
 * front, on the messages of that group (a group number), 0 meaning the first of the user's
 * groups; the window offers the user's other groups too. (QZ_GROUP_HISTORY_CLOSE, group)
 * closes it when it is open: with 0 whatever it shows (a group chat window went away), with a
 * group number only while it shows that group. */
#define QZ_GROUP_HISTORY_OPEN 0
#define QZ_GROUP_HISTORY_CLOSE 1

/* The options (0x10000009), called as (0, 0), write these per-user keys (each the user code
 * followed by the key) that the main window reads back afterwards. */
#define QZ_OPTION_HOTKEY "Config#hotkey"        /* one letter A to Z, default "D" */
#define QZ_OPTION_CLOSE_SET "Config#closeset"   /* "1" closing hides, "0" closing quits */
#define QZ_OPTION_CLOSE_HINT "Config#closehint" /* "1" ask on closing, "0" do not */
#define QZ_OPTION_NOTIFY "Config#notify"        /* "1" desktop notifications (default), "0" none */
/* The hot key is also written under the user code and "Config@hotkey" (conf.ini), and the
 * send key under "MeetingSetting_" division "_" user code "@sendtype": "1" Enter sends, "2"
 * Ctrl+Enter sends. The options save the settings (slot 85) before they return. */

#ifdef __cplusplus
static_assert(sizeof(qz_history_record) == 20, "qz_history_record layout");
static_assert(sizeof(qz_group_name_record) == 56, "qz_group_name_record layout");
static_assert(sizeof(qz_group_edit_request) == 1328, "qz_group_edit_request layout");
#endif

/* ---- Records of the transfer slots -------------------------------------------------------- */

/* Slot 55's input: 304 bytes. */
typedef struct qz_upload_request {
    char file_name[264]; /* offset 0 */
    uint32_t size;       /* offset 264 */
    char md5[33];        /* offset 268: 32 lowercase hex digits and a zero */
    char pad_[3];
} qz_upload_request;

/* Slot 58's input: only file_id at offset 264 is read (the record may be the output too). */
typedef struct qz_download_request {
    char unused_[264];
    int32_t file_id; /* offset 264 */
} qz_download_request;

/* Slot 58's output, passed zeroed: 312 bytes. */
typedef struct qz_download_info {
    char file_name[264]; /* offset 0, at most 263 bytes */
    uint32_t size;       /* offset 264 */
    int32_t download_id; /* offset 268 */
    char md5[36];        /* offset 272, at most 35 bytes */
    int32_t block_size;  /* offset 308 */
} qz_download_info;

/* ---- Records of the list and administration slots --------------------------------------- */

/* Arrays returned by slots 62, 63, 64, 83 and in slot 28's record are made by the host and
 * released with slot 65 (66 and 67 are the same function). */

typedef struct qz_server_entry { /* slot 62: 136 bytes */
    int32_t first;               /* -1 before filling */
    char text[128];
    int32_t second;
} qz_server_entry;

typedef struct qz_keyed_entry { /* slot 63: 76 bytes */
    char key[12];
    char text[64];
} qz_keyed_entry;

typedef struct qz_list_entry { /* slot 64: 300 bytes */
    int32_t values[3];         /* 0, -1, -1 before filling */
    char text1[32];
    char text2[256];
} qz_list_entry;

typedef struct qz_presence_entry { /* slot 68's answer entries: 20 bytes */
    int32_t server_id;
    char division[8];
    int32_t user_id;
    int32_t state; /* 1 online */
} qz_presence_entry;

typedef struct qz_statistics_entry { /* 72 bytes */
    char text[60];
    int32_t values[3];
} qz_statistics_entry;

/* Slot 28's record: 29 int32 slots in the 32-bit layout; slot 23 held the array and is
 * widened to a pointer (with 4 bytes of padding before it), so the record is 128 bytes. */
typedef struct qz_statistics {
    int32_t head[23]; /* slots 0 to 22 */
    uint32_t pad_;
    qz_statistics_entry* entries; /* slot 23, widened; released with slot 65 */
    int32_t entry_count;          /* slot 24 */
    int32_t tail[4];              /* slots 25 to 28 */
    uint32_t pad2_;
} qz_statistics;

/* Slot 94's ordered map: pairs in any order; the host sends them in bytewise key order. */
typedef struct qz_text_pair {
    const char* key;
    const char* value;
} qz_text_pair;
typedef struct qz_text_map {
    const qz_text_pair* pairs;
    int32_t count;
} qz_text_map;

#ifdef __cplusplus
#define QZ_RECORD_CHECK(t, n) static_assert(sizeof(t) == (n), #t " layout")
#else
#define QZ_RECORD_CHECK(t, n) _Static_assert(sizeof(t) == (n), #t " layout")
#endif
QZ_RECORD_CHECK(qz_upload_request, 304);
QZ_RECORD_CHECK(qz_download_request, 268);
QZ_RECORD_CHECK(qz_download_info, 312);
QZ_RECORD_CHECK(qz_server_entry, 136);
QZ_RECORD_CHECK(qz_keyed_entry, 76);
QZ_RECORD_CHECK(qz_list_entry, 300);
QZ_RECORD_CHECK(qz_presence_entry, 20);
QZ_RECORD_CHECK(qz_statistics_entry, 72);
QZ_RECORD_CHECK(qz_statistics, 128);
QZ_RECORD_CHECK(qz_module_info, QZ_MODULE_INFO_SIZE);
QZ_RECORD_CHECK(qz_app_entry, 6 * QZ_APP_FIELD_SIZE);
QZ_RECORD_CHECK(qz_bitmap, 24);
#undef QZ_RECORD_CHECK
#ifdef __cplusplus
#define QZ_OFFSET_CHECK(t, f, n) static_assert(offsetof(t, f) == (n), #t "." #f " offset")
#else
#define QZ_OFFSET_CHECK(t, f, n) _Static_assert(offsetof(t, f) == (n), #t "." #f " offset")
#endif
QZ_OFFSET_CHECK(qz_module_info, version, 4);
QZ_OFFSET_CHECK(qz_module_info, flags, 264);
QZ_OFFSET_CHECK(qz_module_info, icon, 268);
QZ_OFFSET_CHECK(qz_app_entry, b_func_code, 5 * QZ_APP_FIELD_SIZE);
QZ_OFFSET_CHECK(qz_bitmap, pixels, 16);
#undef QZ_OFFSET_CHECK

/* ---- The slots ---------------------------------------------------------------------------
 * Remote SQL scope: system (3 digits) and year (4 digits); "000" and "0000" for the client's
 * own tables. division NULL means "000000"; an empty division travels empty, except for
 * prepared statements where it also becomes "000000". */

/* Every slot in one line: its number, its name (QZ_SLOT_<name>), its type (declared below),
 * what the host answers while nothing has installed it (for a slot that returns a number or
 * a qz_bool; 0 for one that returns a pointer or nothing) and the part of the host that
 * installs it. */
/* clang-format off */
#define QZ_SLOT_TABLE(X) \
    X(1,   QUERY,                   qz_query_fn,                   -1, wsclient)     \
    X(2,   EXECUTE,                 qz_execute_fn,                 -1, wsclient)     \
    X(3,   UPLOAD_FILE,             qz_upload_file_fn,             -1, transfer)     \
    X(4,   DOWNLOAD_FILE,           qz_download_file_fn,           -1, transfer)     \
    X(5,   DELETE_FILE,             qz_delete_file_fn,             0,  transfer)     \
    X(6,   CONFIG_GET,              qz_config_get_fn,              0,  wsclient)     \
    X(7,   CONFIG_SET,              qz_config_set_fn,              0,  wsclient)     \
    X(8,   RUN_MODULE,              qz_run_module_fn,              -1, shell)        \
    X(9,   CELL_TEXT,               qz_cell_text_fn,               0,  wsclient)     \
    X(10,  RELEASE,                 qz_release_fn,                 0,  wsclient)     \
    X(11,  RECORDSET_QUERY,         qz_recordset_query_fn,         -1, wsclient)     \
    X(12,  RECORDSET_NODE,          qz_recordset_node_fn,          -1, wsclient)     \
    X(13,  RECORDSET_CHILD,         qz_recordset_child_fn,         0,  wsclient)     \
    X(14,  RECORDSET_RELEASE,       qz_recordset_release_fn,       0,  wsclient)     \
    X(15,  DIMENSIONS,              qz_dimensions_fn,              0,  wsclient)     \
    X(16,  AES_ENCRYPT,             qz_aes_encrypt_fn,             0,  wsclient)     \
    X(17,  AES_DECRYPT,             qz_aes_decrypt_fn,             0,  wsclient)     \
    X(18,  TO_HEX,                  qz_to_hex_fn,                  0,  wsclient)     \
    X(19,  FROM_HEX,                qz_from_hex_fn,                0,  wsclient)     \
    X(20,  ADMIN_TEXT,              qz_admin_text_fn,              -1, transfer)     \
    X(21,  ADMIN_KIND,              qz_admin_kind_fn,              -1, transfer)     \
    X(22,  ADMIN_PAIR,              qz_admin_pair_fn,              -1, transfer)     \
    X(23,  ADMIN_MODE0,             qz_admin_pair_fn,              -1, transfer)     \
    X(24,  ADMIN_MODE1,             qz_admin_pair_fn,              -1, transfer)     \
    X(25,  EXECUTE_LIST,            qz_execute_list_fn,            -1, wsclient)     \
    X(26,  PROGRESS,                qz_progress_window_fn,         0,  transfer)     \
    X(27,  MD5,                     qz_md5_fn,                     0,  wsclient)     \
    X(28,  STATISTICS,              qz_statistics_fn,              -1, transfer)     \
    X(29,  PREPARE,                 qz_prepare_fn,                 -1, wsclient)     \
    X(30,  ADD_ROW,                 qz_add_row_fn,                 -1, wsclient)     \
    X(31,  BIND_INT,                qz_bind_int_fn,                -1, wsclient)     \
    X(32,  BIND_TEXT,               qz_bind_text_fn,               -1, wsclient)     \
    X(33,  BIND_PAIR,               qz_bind_pair_fn,               -1, wsclient)     \
    X(34,  BIND_BYTES,              qz_bind_bytes_fn,              -1, wsclient)     \
    X(35,  BIND_NULL,               qz_bind_null_fn,               -1, wsclient)     \
    X(36,  BIND_OUTPUT,             qz_bind_output_fn,             -1, wsclient)     \
    X(37,  EXECUTE_QUERY,           qz_execute_query_fn,           -1, wsclient)     \
    X(38,  EXECUTE_UPDATE,          qz_execute_update_fn,          -1, wsclient)     \
    X(39,  BATCH_CREATE,            qz_batch_create_fn,            -1, wsclient)     \
    X(40,  BATCH_EXECUTE,           qz_batch_execute_fn,           -1, wsclient)     \
    X(41,  BATCH_RELEASE,           qz_batch_release_fn,           0,  wsclient)     \
    X(42,  BATCH_ADD,               qz_batch_add_fn,               -1, wsclient)     \
    X(43,  BATCH_ADD_ROW,           qz_batch_add_row_fn,           -1, wsclient)     \
    X(44,  BATCH_BIND_INT,          qz_batch_bind_int_fn,          -1, wsclient)     \
    X(45,  BATCH_BIND_TEXT,         qz_batch_bind_text_fn,         -1, wsclient)     \
    X(46,  BATCH_BIND_PAIR,         qz_batch_bind_pair_fn,         -1, wsclient)     \
    X(47,  BATCH_BIND_BYTES,        qz_batch_bind_bytes_fn,        -1, wsclient)     \
    X(48,  BATCH_BIND_NULL,         qz_batch_bind_null_fn,         -1, wsclient)     \
    X(49,  BATCH_BIND_NULL2,        qz_batch_bind_null2_fn,        -1, wsclient)     \
    X(50,  AES_PADDED_LENGTH,       qz_aes_padded_length_fn,       -1, wsclient)     \
    X(51,  CELL_LENGTH,             qz_cell_length_fn,             0,  wsclient)     \
    X(52,  NEW_ATTACHED_CONNECTION, qz_new_attached_connection_fn, 0,  wsclient)     \
    X(53,  FREE_CONNECTION,         qz_free_connection_fn,         0,  wsclient)     \
    X(54,  EXECUTE_QUERY_ON,        qz_execute_query_on_fn,        -1, wsclient)     \
    X(55,  REQUEST_UPLOAD,          qz_request_upload_fn,          -1, transfer)     \
    X(56,  SEND_UPLOAD_DATA,        qz_send_upload_data_fn,        -1, transfer)     \
    X(57,  FINISH_UPLOAD,           qz_finish_upload_fn,           -1, transfer)     \
    X(58,  REQUEST_DOWNLOAD,        qz_request_download_fn,        -1, transfer)     \
    X(59,  RECEIVE_DOWNLOAD_DATA,   qz_receive_download_data_fn,   -1, transfer)     \
    X(60,  FINISH_DOWNLOAD,         qz_finish_download_fn,         -1, transfer)     \
    X(61,  FILE_MD5,                qz_file_md5_fn,                0,  transfer)     \
    X(62,  LIST_SERVERS,            qz_list_servers_fn,            0,  transfer)     \
    X(63,  KEYED_LIST,              qz_keyed_list_fn,              0,  transfer)     \
    X(64,  LIST_QUERY,              qz_list_query_fn,              0,  transfer)     \
    X(65,  RELEASE_SERVERS,         qz_release_array_fn,           0,  transfer)     \
    X(66,  RELEASE_KEYED,           qz_release_array_fn,           0,  transfer)     \
    X(67,  RELEASE_LIST,            qz_release_array_fn,           0,  transfer)     \
    X(68,  PRESENCE_QUERY,          qz_presence_query_fn,          0,  transfer)     \
    X(69,  LOOKUP_SERVER,           qz_lookup_server_fn,           0,  wsclient)     \
    X(70,  OPEN_SERVER_FOR_FILE,    qz_open_server_for_file_fn,    0,  wsclient)     \
    X(71,  UPLOAD_FILE_ON,          qz_upload_file_on_fn,          -1, transfer)     \
    X(72,  DOWNLOAD_FILE_ON,        qz_download_file_on_fn,        -1, transfer)     \
    X(73,  REGISTER_SENT_FILE,      qz_register_sent_file_fn,      -1, transfer)     \
    X(74,  MESSAGE_50008,           qz_message_50008_fn,           -1, transfer)     \
    X(75,  RECEIVED_FILE_STATE,     qz_received_file_state_fn,     -1, transfer)     \
    X(76,  MESSAGE_50010,           qz_message_50010_fn,           -1, transfer)     \
    X(77,  FILE_OFFER_CHAT,         qz_file_offer_chat_fn,         -1, transfer)     \
    X(78,  DELIVER_FILE_OFFER,      qz_deliver_file_offer_fn,      -1, transfer)     \
    X(79,  EXECUTE_UPDATE_EX,       qz_execute_update_ex_fn,       -1, wsclient)     \
    X(80,  DELETE_FILE_ON,          qz_delete_file_on_fn,          0,  transfer)     \
    X(81,  UPLOAD_FOLDER,           qz_upload_folder_fn,           -1, transfer)     \
    X(82,  DOWNLOAD_FOLDER,         qz_download_folder_fn,         -1, transfer)     \
    X(83,  MESSAGE_50016,           qz_message_50016_fn,           0,  transfer)     \
    X(84,  OPEN_SERVER,             qz_open_server_fn,             0,  wsclient)     \
    X(85,  CONFIG_SAVE,             qz_config_save_fn,             0,  wsclient)     \
    X(86,  CONFIG_GET_DEFAULT,      qz_config_get_default_fn,      0,  wsclient)     \
    X(87,  CONFIG_GET_INT,          qz_config_get_int_fn,          -1, wsclient)     \
    X(88,  STRING_LIST,             qz_string_list_fn,             0,  transfer)     \
    X(89,  RELEASE_STRING_LIST,     qz_release_string_list_fn,     0,  transfer)     \
    X(90,  LOAD_BITMAP,             qz_load_bitmap_fn,             0,  shell)        \
    X(91,  LOAD_ICON,               qz_load_icon_fn,               0,  shell)        \
    X(92,  LOAD_RESOURCE,           qz_load_resource_fn,           0,  shell)        \
    X(93,  DELETE_FILES,            qz_delete_files_fn,            0,  transfer)     \
    X(94,  KEYED_MESSAGE,           qz_keyed_message_fn,           0,  transfer)     \
    X(95,  CREATE_GROUP,            qz_create_group_fn,            -1, group)        \
    X(96,  UPDATE_GROUP,            qz_update_group_fn,            -1, group)        \
    X(97,  DISSOLVE_GROUP,          qz_group_id_fn,                -1, group)        \
    X(98,  ADD_GROUP_USERS,         qz_group_users_fn,             -1, group)        \
    X(99,  REMOVE_GROUP_USERS,      qz_group_users_fn,             -1, group)        \
    X(100, QUIT_GROUP,              qz_group_id_fn,                -1, group)        \
    X(101, LOAD_GROUP_INFO,         qz_load_group_info_fn,         -1, group)        \
    X(102, LOAD_GROUP_INFO_BY_ID,   qz_load_group_info_by_id_fn,   -1, group)        \
    X(103, LOAD_GROUP_USER,         qz_load_group_list_fn,         -1, group)        \
    X(104, LOAD_GROUP_MSG_HIS,      qz_load_group_list_fn,         -1, group)        \
    X(105, LOAD_GROUP_FILE,         qz_load_group_list_fn,         -1, group)        \
    X(106, SEND_GROUP_MSG,          qz_send_group_msg_fn,          -1, group)        \
    X(107, SHARE_GROUP_FILE,        qz_share_group_file_fn,        -1, group)        \
    X(108, DOWNLOAD_GROUP_FILE,     qz_download_group_file_fn,     -1, group)        \
    X(109, DELETE_GROUP_FILES,      qz_delete_group_files_fn,      -1, group)        \
    X(110, FREE_RECORD,             qz_free_record_fn,             0,  transfer)     \
    X(111, FREE_RECORD_LIST,        qz_free_record_list_fn,        0,  group)        \
    X(112, FOREIGN_FILE_INFO,       qz_foreign_file_info_fn,       0,  transfer)     \
    X(113, TEXT_LIST,               qz_text_list_fn,               0,  wsclient)     \
    X(114, TEXT_LIST_COUNT,         qz_text_list_count_fn,         -1, wsclient)     \
    X(115, TEXT_LIST_CONTAINS,      qz_text_list_contains_fn,      0,  wsclient)     \
    X(116, REQUEST_5001C,           qz_request_5001c_fn,           -1, transfer)     \
    X(117, REQUEST_5001E,           qz_request_5001e_fn,           -1, transfer)     \
    X(118, REQUEST_5001F,           qz_request_5001f_fn,           0,  transfer)
/* clang-format on */

enum {
#define QZ_SLOT_ENUM(n, name, type, fail, owner) QZ_SLOT_##name = n,
    QZ_SLOT_TABLE(QZ_SLOT_ENUM)
#undef QZ_SLOT_ENUM
        QZ_SLOT_COUNT = 118
};

/* 1: runs a SELECT; rows_out and columns_out (each may be NULL) get the result's size.
 * Returns a result-set handle, released with slot 10. */
typedef int32_t (*qz_query_fn)(const char* system, const char* year, const char* division,
                               const char* sql, int32_t* rows_out, int32_t* columns_out);
/* 2: runs a statement without result; 0 or -1. */
typedef int32_t (*qz_execute_fn)(const char* system, const char* year, const char* division,
                                 const char* sql);
/* 3: uploads a file on a connection of its own; the stored file's id or -1. cb may be NULL. */
typedef int32_t (*qz_upload_file_fn)(const char* path, qz_progress_fn cb, intptr_t user);
/* 4: downloads stored file file_id into folder, as target_path when not NULL; 0 or -1.
 * folder must name an existing directory, also when target_path is given: the file arrives
 * in a temporary file there and is checked before it takes its name. A NULL or empty folder
 * fails at once (shown). */
typedef int32_t (*qz_download_file_fn)(int32_t file_id, const char* folder, const char* target_path,
                                       qz_progress_fn cb, intptr_t user);
/* 5: deletes one stored file on a connection of its own. */
typedef void (*qz_delete_file_fn)(int32_t file_id, qz_progress_fn cb, intptr_t user);
/* 6: a configuration value, or NULL when the key is absent. The text belongs to the host and
 * stays valid until the key is set again (slot 7) or the session ends: copy it to keep it. */
typedef const char* (*qz_config_get_fn)(const char* key);
/* 7: sets a configuration value (both copied). Keys "section@entry" go to conf.ini and keys
 * with "#" to the server at the next slot 85. */
typedef void (*qz_config_set_fn)(const char* key, const char* value);
/* 8: runs function module code with the two values; the module's result. It loads the module
 * first: the catalogue's library in the program folder when its signature and version are
 * right, otherwise downloaded again. An unknown code (application error 15), a library that
 * cannot be used or a catalogue name that is no library's (16), or a code whose load is
 * still under way (17) is shown and gives -1. */
typedef int32_t (*qz_run_module_fn)(int32_t code, intptr_t a, intptr_t b);
/* 9: the cell's text, zero-terminated (cells may hold zero bytes: use slot 51 for the
 * length); "" for an empty cell; NULL for an unknown handle or a position outside the
 * result. Valid until the result is released. */
typedef const char* (*qz_cell_text_fn)(int32_t result, int32_t row, int32_t column);
/* 10: releases a result set (unknown handles are ignored). */
typedef void (*qz_release_fn)(int32_t result);
/* 11: several named results in one request; a record-set handle, released with slot 14.
 * Failed parts are shown together and do not fail the call. */
typedef int32_t (*qz_recordset_query_fn)(const char* system, const char* year, const char* sql);
/* 12: node name: kind (0 group, 1 result), number of children and result handle (-1 for a
 * group; the result belongs to the record set). 0 when found, -1 otherwise (silent). Each
 * out pointer may be NULL. */
typedef int32_t (*qz_recordset_node_fn)(int32_t recordset, const char* name, int32_t* kind_out,
                                        int32_t* child_count_out, int32_t* result_out);
/* 13: the index-th child name of node name; NULL when anything is unknown (silent). Valid
 * until the record set is released. */
typedef const char* (*qz_recordset_child_fn)(int32_t recordset, const char* name, int32_t index);
/* 14: releases a record set and all its results. */
typedef void (*qz_recordset_release_fn)(int32_t recordset);
/* 15: rows and columns of a result; both left untouched when the handle is unknown. */
typedef void (*qz_dimensions_fn)(int32_t result, int32_t* rows_out, int32_t* columns_out);
/* 16, 17: AES-128-CBC with a zero IV over length bytes (a multiple of 16; see slot 50).
 * input and output may be the same buffer. */
typedef qz_bool (*qz_aes_encrypt_fn)(const void* input, void* output, int32_t length,
                                     const uint8_t key[16]);
typedef qz_bool (*qz_aes_decrypt_fn)(const void* input, void* output, int32_t length,
                                     const uint8_t key[16]);
/* 18: two uppercase hex digits per byte, no terminator; 0 when capacity < 2 * length. */
typedef qz_bool (*qz_to_hex_fn)(const void* data, int32_t length, char* out, int32_t capacity);
/* 19: hex digit pairs (either case) to bytes; 0 for an odd length, capacity < length / 2 or
 * a character that is not a hex digit (bytes before it are written). */
typedef qz_bool (*qz_from_hex_fn)(const char* text, int32_t length, void* out, int32_t capacity);
/* 20 to 24: administration requests, each on a connection of its own; 0 or -1. */
typedef int32_t (*qz_admin_text_fn)(const char* text);
typedef int32_t (*qz_admin_kind_fn)(int16_t kind);
typedef int32_t (*qz_admin_pair_fn)(int32_t a, int32_t b); /* 22, 23, 24 */
/* 25: runs count SQL texts in one request; 0, or -1 after showing the server's text. */
typedef int32_t (*qz_execute_list_fn)(const char* system, const char* year,
                                      const char* const* texts, int32_t count);
/* 26: drives the standard progress window: 0 for NULL or an unknown kind, 1 for kinds 0 and
 * 2, for kind 1 the window's "go on" mark (0 once the person cancelled it). */
typedef int32_t (*qz_progress_window_fn)(const qz_progress_record* record);
/* 27: MD5 of length bytes into out16. */
typedef void (*qz_md5_fn)(const void* data, int32_t length, uint8_t out16[16]);
/* 28: statistics into record (its entries array is made by the host); 0 or -1. */
typedef int32_t (*qz_statistics_fn)(qz_statistics* record);
/* 29: prepares a statement with ":1"-style markers; a statement handle, consumed by its
 * execution (slots 37, 38, 54, 79). */
typedef int32_t (*qz_prepare_fn)(const char* system, const char* year, const char* division,
                                 const char* sql);
/* 30: starts a new parameter row (the statement then runs once per row); 0 or -1. */
typedef int32_t (*qz_add_row_fn)(int32_t statement);
/* 31 to 36: bind into the last row at a 0-based position (0 to 32766); 0 or -1. */
typedef int32_t (*qz_bind_int_fn)(int32_t statement, int32_t position, int32_t value);
/* 32: the text is copied now; length in bytes. */
typedef int32_t (*qz_bind_text_fn)(int32_t statement, int32_t position, const char* text,
                                   int32_t length);
/* 33: an 8-byte value as two halves, low first. */
typedef int32_t (*qz_bind_pair_fn)(int32_t statement, int32_t position, uint32_t low,
                                   uint32_t high);
/* 34: the bytes are NOT copied: they must stay valid until the statement is executed. */
typedef int32_t (*qz_bind_bytes_fn)(int32_t statement, int32_t position, const void* data,
                                    int32_t length);
typedef int32_t (*qz_bind_null_fn)(int32_t statement, int32_t position);
/* 36: an output parameter of size bytes (slot 38 returns the values). */
typedef int32_t (*qz_bind_output_fn)(int32_t statement, int32_t position, int32_t size);
/* 37: runs a one-row statement without outputs as a query on a new attached connection; a
 * result-set handle or -1. */
typedef int32_t (*qz_execute_query_fn)(int32_t statement);
/* 38: runs the statement; 0, or a one-row result-set handle holding the output values; -1 on
 * failure. */
typedef int32_t (*qz_execute_update_fn)(int32_t statement);
/* 39: an empty batch; a batch handle or -1. */
typedef int32_t (*qz_batch_create_fn)(const char* system, const char* year, const char* division);
/* 40: sends every statement of the batch in one request; 0 or -1. The batch stays. */
typedef int32_t (*qz_batch_execute_fn)(int32_t batch);
/* 41: releases a batch (unknown handles are ignored). */
typedef void (*qz_batch_release_fn)(int32_t batch);
/* 42 to 49 are silent. 42: appends a statement; its 0-based index, or -1. */
typedef int32_t (*qz_batch_add_fn)(int32_t batch, const char* sql);
/* 43: 0, or -1 for an unknown batch or index. */
typedef int32_t (*qz_batch_add_row_fn)(int32_t batch, int32_t index);
typedef int32_t (*qz_batch_bind_int_fn)(int32_t batch, int32_t index, int32_t position,
                                        int32_t value);
typedef int32_t (*qz_batch_bind_text_fn)(int32_t batch, int32_t index, int32_t position,
                                         const char* text, int32_t length);
typedef int32_t (*qz_batch_bind_pair_fn)(int32_t batch, int32_t index, int32_t position,
                                         uint32_t low, uint32_t high);
/* 47: not copied, as slot 34: valid until the batch is executed. */
typedef int32_t (*qz_batch_bind_bytes_fn)(int32_t batch, int32_t index, int32_t position,
                                          const void* data, int32_t length);
typedef int32_t (*qz_batch_bind_null_fn)(int32_t batch, int32_t index, int32_t position);
/* 49: binds null; size is not used. */
typedef int32_t (*qz_batch_bind_null2_fn)(int32_t batch, int32_t index, int32_t position,
                                          int32_t size);
/* 50: n + 1 rounded up to a multiple of 16 (0 gives 16, 16 gives 32). */
typedef int32_t (*qz_aes_padded_length_fn)(int32_t n);
/* 51: the cell's length in bytes; 0 for an unknown handle or position (shown). */
typedef int32_t (*qz_cell_length_fn)(int32_t result, int32_t row, int32_t column);
/* 52: a new connection attached to the session, or NULL. Free it with slot 53. */
typedef qz_connection* (*qz_new_attached_connection_fn)(void);
/* 53: closes and frees a connection of slot 52, 70 or 84; NULL does nothing. */
typedef void (*qz_free_connection_fn)(qz_connection* connection);
/* 54: as slot 37 on the given connection (NULL: a new attached one). */
typedef int32_t (*qz_execute_query_on_fn)(int32_t statement, qz_connection* connection);
/* 55 to 60: transfer steps on a connection the caller opened and holds; each returns a step
 * result code (0 done, 7 no answer, 8 to 13 refused). A NULL connection, or one that is not
 * open, shows "当前未连接到服务器" and answers 7; one the server has closed answers 7 without
 * a box, as any other failure that is no refusal does. Nothing is thrown. Slot 56 takes the file in
 * pieces: each call sends bytes offset .. offset+length of the file announced by slot 55; our
 * server takes them only in order from offset 0 (a piece that leaves a gap, overlaps or passes the
 * announced size answers 9, and the upload waits for the right piece); the digest is checked when
 * the last byte has arrived, and slot 57 succeeds only after that. */
typedef int32_t (*qz_request_upload_fn)(qz_connection* connection, const qz_upload_request* record,
                                        int32_t out[3]);
typedef int32_t (*qz_send_upload_data_fn)(qz_connection* connection, int32_t upload_id,
                                          int32_t block_size, uint32_t offset, uint32_t length,
                                          const void* data);
typedef int32_t (*qz_finish_upload_fn)(qz_connection* connection, int32_t upload_id,
                                       int32_t* file_id_out);
typedef int32_t (*qz_request_download_fn)(qz_connection* connection,
                                          const qz_download_request* input,
                                          qz_download_info* output);
typedef int32_t (*qz_receive_download_data_fn)(qz_connection* connection, int32_t download_id,
                                               int32_t block_size, uint32_t offset, uint32_t length,
                                               void* buffer);
typedef int32_t (*qz_finish_download_fn)(qz_connection* connection, int32_t download_id);
/* 61: 32 lowercase hex digits of the file's MD5 into out (no terminator). On failure (the
 * file cannot be opened, is in use or cannot be read) the error is shown and out is left
 * untouched: fill it beforehand to tell the two apart. */
typedef void (*qz_file_md5_fn)(const char* path, char out[32]);
/* 62 to 64: lists on a connection the caller holds; 1, or 0 after showing an error. The
 * array is the host's, released with slot 65. */
typedef qz_bool (*qz_list_servers_fn)(qz_connection* connection, qz_server_entry** out,
                                      int32_t* count_out);
typedef qz_bool (*qz_keyed_list_fn)(qz_connection* connection, int32_t key, qz_keyed_entry** out,
                                    int32_t* count_out);
typedef qz_bool (*qz_list_query_fn)(qz_connection* connection, int32_t a, const char* text,
                                    int32_t b, int32_t c, int32_t d, qz_list_entry** out,
                                    int32_t* count_out);
/* 65, 66, 67: release an array of slot 62, 63, 64 (and of slots 28 and 83); NULL is fine. */
typedef void (*qz_release_array_fn)(void* array);
/* 68: friend presence; 1 or 0. */
typedef qz_bool (*qz_presence_query_fn)(qz_connection* connection, const char* text, int32_t value);
#define QZ_IP_TEXT_SIZE 16
/* 69: address of work server server_id over connection (NULL: a new attached one). ip_out
 * is a caller buffer of QZ_IP_TEXT_SIZE bytes (dotted decimal, zero-terminated); 1 or 0. */
typedef qz_bool (*qz_lookup_server_fn)(qz_connection* connection, int32_t server_id, char* ip_out,
                                       uint16_t* port_out, int32_t* value_out);
/* 70: a connection to the server that holds file file_id, or NULL. Free with slot 53. */
typedef qz_connection* (*qz_open_server_for_file_fn)(int32_t server_id, int32_t file_id,
                                                     const char* token);
/* 71, 72: as 3 and 4 on the given connection (NULL: a new attached one); 72 needs a folder
 * as 4 does. */
typedef int32_t (*qz_upload_file_on_fn)(qz_connection* connection, const char* path,
                                        qz_progress_fn cb, intptr_t user);
typedef int32_t (*qz_download_file_on_fn)(qz_connection* connection, int32_t file_id,
                                          const char* folder, const char* target_path,
                                          qz_progress_fn cb, intptr_t user);
/* 73: registers a sent file; the server's result (-1 without one). */
typedef int32_t (*qz_register_sent_file_fn)(qz_connection* connection, const char* division,
                                            int32_t user_id, int32_t file_id, const char* file_name,
                                            const char* md5, int32_t size, const char* remark,
                                            int32_t flag, int32_t* sent_file_id_out,
                                            int32_t folder);
/* 74: 1 = done. */
typedef int32_t (*qz_message_50008_fn)(qz_connection* connection, int32_t a, int32_t b);
/* 75: state 1 notified, 2 downloaded; 1 = done. */
typedef int32_t (*qz_received_file_state_fn)(qz_connection* connection, int32_t record_id,
                                             int32_t state);
/* 76: the server's answer value. */
typedef int32_t (*qz_message_50010_fn)(qz_connection* connection, int32_t a);
/* 77: a chat message carrying a file offer; 1 = delivered. */
typedef int32_t (*qz_file_offer_chat_fn)(qz_connection* connection, int32_t from_server,
                                         const char* from_division, int32_t from_user,
                                         const char* from_user_name, int32_t to_server,
                                         const char* to_division, int32_t to_user, int32_t offer_id,
                                         const char* file_name, int32_t size);
/* 78: delivers a file offer; the server's result (-1 without one). */
typedef int32_t (*qz_deliver_file_offer_fn)(
    qz_connection* connection, int32_t to_server, const char* to_division, int32_t to_user,
    const char* to_user_name, int32_t from_server, const char* from_division, int32_t from_user,
    const char* from_user_name, int32_t file_id, int32_t file_server, const char* file_name,
    const char* md5, int32_t size, const char* remark, int32_t sent_file_id,
    int32_t* send_msg_id_out, int32_t folder);
/* 79: as slot 38 when flag is 0; a non-zero flag fails with "当前未连接到服务器". */
typedef int32_t (*qz_execute_update_ex_fn)(int32_t statement, int32_t flag);
/* 80: as slot 5 on the given connection. */
typedef void (*qz_delete_file_on_fn)(qz_connection* connection, int32_t file_id, qz_progress_fn cb,
                                     intptr_t user);
/* 81: uploads a folder; the new folder's file id or -1. */
typedef int32_t (*qz_upload_folder_fn)(qz_connection* connection, const char* path,
                                       qz_progress_fn cb, intptr_t user);
/* 82: downloads stored folder folder_id into destination (a native absolute path) as
 * folder_name (GBK, the name as the server stores it); 0, or -1 when no connection could
 * be had (shown). Whether the folder arrived is told only to cb: its end (kind 2) has NULL
 * as text after a success and "" after a failure, which may leave part of the folder
 * written. Without cb the outcome cannot be known. */
typedef int32_t (*qz_download_folder_fn)(qz_connection* connection, int32_t folder_id,
                                         const char* destination, const char* folder_name,
                                         qz_progress_fn cb, intptr_t user);
/* 83: message 0x50016; *out gets a host array of *count_out values (release with slot 65). */
typedef void (*qz_message_50016_fn)(qz_connection* connection, int32_t a, const char* text,
                                    int32_t** out, int32_t* count_out);
/* 84: a connection to server server_id on behalf of the own server, or NULL (silent except
 * for the lookup). Free with slot 53. To our work servers token is the division code of the
 * user on whose behalf it is opened and value that user's id (slot 6 "division" and
 * "user_id" give the logged-in user's). The other server grants it only when the user's own
 * server confirms a session of that user from the address the connection comes from, and the
 * connection then serves that user's list and keyed-message requests (slots 62 to 64, 94,
 * 112), nothing else. For server_id the own server it is an attached connection. */
typedef qz_connection* (*qz_open_server_fn)(int32_t server_id, const char* token, int32_t value);
/* 85: writes conf.ini and the user's "#" keys to the server. */
typedef void (*qz_config_save_fn)(void);
/* 86: the value, or fallback itself when the key is absent (lifetime as slot 6). */
typedef const char* (*qz_config_get_default_fn)(const char* key, const char* fallback);
/* 87: the value's leading decimal digits (0 without any), or fallback when absent. */
typedef int32_t (*qz_config_get_int_fn)(const char* key, int32_t fallback);
/* 88: string-list exchange over connection (NULL: one of its own). *out gets a host array of
 * *count_out texts followed by a NULL entry, released with slot 89. 1 or 0. */
typedef qz_bool (*qz_string_list_fn)(qz_connection* connection, const char* a, const char* b,
                                     const char* const* texts, int32_t count, char*** out,
                                     int32_t* count_out);
typedef void (*qz_release_string_list_fn)(char** texts);
/* 90 to 92: resources of the resource module (0x1000000E), loaded on first use. What they
 * return belongs to the resource module: nobody frees it, and it stays valid until the host
 * ends (the next login or the program's end). NULL when missing; 92 also when empty, with
 * *size_out 0. A resource module that cannot be loaded is shown as slot 8 shows it, once per
 * login; after that these slots give NULL without asking again. */
typedef const qz_bitmap* (*qz_load_bitmap_fn)(uint16_t id);
/* 91: the icon at its default size (32 x 32). */
typedef const qz_bitmap* (*qz_load_icon_fn)(uint16_t id);
typedef const void* (*qz_load_resource_fn)(uint16_t id, const char* type, int32_t* size_out);
/* 93: deletes count stored files. */
typedef void (*qz_delete_files_fn)(qz_connection* connection, const int32_t* ids, int32_t count,
                                   qz_progress_fn cb, intptr_t user);
/* 94: a keyed message with the caller's code; 1, or 0 after showing the server's reason. */
typedef qz_bool (*qz_keyed_message_fn)(qz_connection* connection, int32_t code,
                                       const qz_text_map* map);
/* 95 to 109: group requests. Silent; 0 or the server's result, -1 failure, -2 time-out. */
#define QZ_TIME_TEXT_SIZE 32
/* 95: ctime_out is a caller buffer of QZ_TIME_TEXT_SIZE bytes. */
typedef int32_t (*qz_create_group_fn)(const char* group_name, int32_t* group_id_out,
                                      char* ctime_out);
typedef int32_t (*qz_update_group_fn)(int32_t group_id, const char* group_name,
                                      const char* group_bulletin);
typedef int32_t (*qz_group_id_fn)(int32_t group_id); /* 97 dissolve, 100 quit */
/* 98, 99: members as a list of user records. */
typedef int32_t (*qz_group_users_fn)(int32_t group_id, const qz_record_list* members);
/* 101: the user's groups into *out (a list there before is freed first). */
typedef int32_t (*qz_load_group_info_fn)(qz_record_list** out);
/* 102: one group into *out (a record there before is freed first). */
typedef int32_t (*qz_load_group_info_by_id_fn)(int32_t group_id, qz_record** out);
/* 103 members, 104 message history, 105 files of a group into *out (a list there before is
   freed first). */
typedef int32_t (*qz_load_group_list_fn)(int32_t group_id, qz_record_list** out);
/* Chat content, one-to-one or in a group, is at most QZ_CHAT_CONTENT_LIMIT bytes (16 MiB):
 * the work servers refuse a longer message, also when relaying it to another server, so a
 * sender checks before it sends and scales pictures down to fit. */
#define QZ_CHAT_CONTENT_LIMIT (16 * 1024 * 1024)

/* 106: content is the chat content bytes, which hold zero bytes: length is their count. */
typedef int32_t (*qz_send_group_msg_fn)(int32_t group_id, const char* content, int32_t length);
typedef int32_t (*qz_share_group_file_fn)(int32_t group_id, const char* path, qz_progress_fn cb,
                                          intptr_t user);
typedef int32_t (*qz_download_group_file_fn)(const qz_record* file, const char* folder,
                                             const char* target_path, qz_progress_fn cb,
                                             intptr_t user);
typedef int32_t (*qz_delete_group_files_fn)(int32_t group_id, const qz_record_list* files,
                                            qz_progress_fn cb, intptr_t user);
/* Group records. Every text is GBK and zero-terminated (never NULL, empty when the server
 * sent none) and every number an int32 (-1 when the server sent none); all of them belong
 * to the record and stay valid, unchanged, until slot 110 frees the record or slot 111 the
 * list that holds it. The layouts below are those of the records the host hands out; a
 * record of a list is freed with its list, never alone. */

/* A user of some work server (members to add or remove, a message's sender, an uploader):
 * 48 bytes. */
typedef struct qz_group_user {
    int32_t user_sid;       /* offset 0: the user's work server */
    const char* user_dcode; /* offset 8: division code */
    const char* user_dname; /* offset 16: division name */
    int32_t user_id;        /* offset 24 */
    const char* user_code;  /* offset 32 */
    const char* user_name;  /* offset 40 */
} qz_group_user;

/* Slots 101 and 102: one group of the user. 40 bytes. */
typedef struct qz_group_info {
    int32_t group_id;           /* offset 0 */
    const char* group_name;     /* offset 8 */
    const char* group_bulletin; /* offset 16 */
    const char* ctime;          /* offset 24: as the group server formats it */
    int32_t flag;               /* offset 32: 1 the user administers the group */
} qz_group_info;

/* Slot 103: one member. It begins with its user, so a member can be read as a qz_group_user.
 * 64 bytes. */
typedef struct qz_group_member {
    qz_group_user user; /* offset 0 */
    int32_t flag;       /* offset 48: 1 administrator */
    const char* kept;   /* offset 56: kept with the member, never shown */
} qz_group_member;

/* Slot 104: one message of the group's history, oldest first. msg is the chat content (as
 * slot 106 sends it), which holds zero bytes: msg_length is its byte count (a zero follows
 * it). 88 bytes. */
typedef struct qz_group_message {
    int32_t group_id;   /* offset 0 */
    qz_group_user user; /* offset 8: the sender */
    const char* msg;    /* offset 56 */
    int32_t msg_length; /* offset 64 */
    const char* ctime;  /* offset 72: "yyyy-mm-dd hh:mm:ss" as the group server writes it */
    int32_t flag;       /* offset 80: 1 chat message, 2 group event */
} qz_group_message;

/* Slot 105: one shared file of the group. 104 bytes. */
typedef struct qz_group_file {
    int32_t groupfile_id;  /* offset 0 */
    int32_t file_sid;      /* offset 4: the work server that stores it */
    int32_t file_id;       /* offset 8 */
    const char* file_name; /* offset 16 */
    const char* file_size; /* offset 24: decimal bytes */
    int32_t file_type;     /* offset 32: non-zero a folder */
    const char* file_md5;  /* offset 40 */
    qz_group_user user;    /* offset 48: the uploader */
    const char* ctime;     /* offset 96 */
} qz_group_file;

/* A list of records: count records at items[0] .. items[count - 1], each cast to its slot's
 * layout. Slots 98 and 99 take a list of members slot 103 handed out, slots 108 and 109 the
 * files of slot 105 (a record of its list, or the list); a record or list a module built
 * itself is none of these. */
struct qz_record_list {
    int32_t count;           /* offset 0 */
    qz_record* const* items; /* offset 8 */
};

#ifdef __cplusplus
static_assert(sizeof(qz_group_user) == 48 && offsetof(qz_group_user, user_id) == 24 &&
                  offsetof(qz_group_user, user_name) == 40,
              "qz_group_user layout");
static_assert(sizeof(qz_group_info) == 40 && offsetof(qz_group_info, ctime) == 24 &&
                  offsetof(qz_group_info, flag) == 32,
              "qz_group_info layout");
static_assert(sizeof(qz_group_member) == 64 && offsetof(qz_group_member, flag) == 48 &&
                  offsetof(qz_group_member, kept) == 56,
              "qz_group_member layout");
static_assert(sizeof(qz_group_message) == 88 && offsetof(qz_group_message, msg) == 56 &&
                  offsetof(qz_group_message, msg_length) == 64 &&
                  offsetof(qz_group_message, ctime) == 72 && offsetof(qz_group_message, flag) == 80,
              "qz_group_message layout");
static_assert(sizeof(qz_group_file) == 104 && offsetof(qz_group_file, file_name) == 16 &&
                  offsetof(qz_group_file, file_type) == 32 && offsetof(qz_group_file, user) == 48 &&
                  offsetof(qz_group_file, ctime) == 96,
              "qz_group_file layout");
static_assert(sizeof(qz_record_list) == 16 && offsetof(qz_record_list, items) == 8,
              "qz_record_list layout");
#endif

/* 110, 111: free a record or a list of records and set *p to NULL. */
typedef void (*qz_free_record_fn)(qz_record** p);
typedef void (*qz_free_record_list_fn)(qz_record_list** p);
/* 112: what work server server_id says of one of its stored files, asked on the user's
 * behalf. To our work server text is the file's MD5 (it stands for the file, as the token of
 * slot 70) and value the file's id; a wrong digest or a file it no longer stores is a refusal.
 * *record is freed first (as slot 110) and, on success, set to a record that is a
 * qz_foreign_file_info: cast it and read it; free it with slot 110. Silent; 1 or 0. */
typedef struct qz_foreign_file_info {
    int32_t value;      /* as asked: the file id */
    const char* text;   /* as asked: the digest */
    const char* text1;  /* our server: the file's name */
    const char* text2;  /* our server: its MD5 (32 lowercase hex digits) */
    const char* text3;  /* our server: the owner's division */
    const char* text4;  /* our server: when it was stored, seconds since 1970 as decimal text */
    int32_t number1;    /* our server: its size in bytes */
    int32_t number2;    /* our server: 0 for a file, anything else a folder */
    const char* text5;  /* our server: the server's name */
    const char* text6;  /* our server: empty */
    const char* text7;  /* our server: empty */
} qz_foreign_file_info; /* every text GBK, zero-terminated, owned by the record */
typedef qz_bool (*qz_foreign_file_info_fn)(int32_t server_id, const char* text, int32_t value,
                                           qz_record** record);
/* 113: the host's text list: always NULL, since the client never makes one. */
typedef const char* const* (*qz_text_list_fn)(void);
/* 114: its number of texts (0). */
typedef int32_t (*qz_text_list_count_fn)(void);
/* 115: whether text is in it (0). */
typedef qz_bool (*qz_text_list_contains_fn)(const char* text);
/* 116: the server's result, -1 without an answer. */
typedef int32_t (*qz_request_5001c_fn)(qz_connection* connection, const char* text, int32_t value);
/* 117: the server's result; a and b are set only when it is 1. */
typedef int32_t (*qz_request_5001e_fn)(qz_connection* connection, int64_t* a_out, int64_t* b_out);
/* 118: 1, or 0 after showing the server's reason. */
typedef qz_bool (*qz_request_5001f_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* QZMODULE_H */
