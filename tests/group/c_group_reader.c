/* A module's view of the group records, in plain C against the SDK header alone: it loads a
 * group's records through slots 101 to 105, writes every field it reads as one line per
 * record, and frees them again. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "qzmodule.h"

#include "c_group_reader.h"

/* Loads one group's records through the SDK's service slots and prints them as text into a
   caller's buffer, to show that a C module sees the right layouts. c_read_group fetches the
   functions by slot number, then loads, prints and frees one kind of record after another. All
   text goes through put, which moves a shared cursor along the buffer, so a line can be built from
   several calls. The first failing step ends the run with its slot number. */
typedef struct {
    char* at;
    size_t left;
} sink;

static void put(sink* s, const char* format, ...) __attribute__((format(printf, 2, 3)));

static void put(sink* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(s->at, s->left, format, args);
    va_end(args);
    if (n < 0) return;
    /* Moves by what was stored, not by what was asked for: with 10 bytes left and a text of 25, 9
       characters fit, so the cursor stops on the terminator with 1 byte left. Later calls then add
       nothing. */
    size_t used = (size_t)n < s->left ? (size_t)n : s->left ? s->left - 1 : 0;
    s->at += used;
    s->left -= used;
}

static void put_user(sink* s, const qz_group_user* u) {
    put(s, "%d|%s|%s|%d|%s|%s", u->user_sid, u->user_dcode, u->user_dname, u->user_id, u->user_code,
        u->user_name);
}

static void put_info(sink* s, const char* what, const qz_group_info* g) {
    put(s, "%s %d|%s|%s|%s|%d\n", what, g->group_id, g->group_name, g->group_bulletin, g->ctime,
        g->flag);
}

int c_read_group(qz_get_service_fn get, int32_t group_id, char* out, size_t size) {
    qz_load_group_info_fn infos = (qz_load_group_info_fn)get(QZ_SLOT_LOAD_GROUP_INFO);
    qz_load_group_info_by_id_fn one =
        (qz_load_group_info_by_id_fn)get(QZ_SLOT_LOAD_GROUP_INFO_BY_ID);
    qz_load_group_list_fn members = (qz_load_group_list_fn)get(QZ_SLOT_LOAD_GROUP_USER);
    qz_load_group_list_fn messages = (qz_load_group_list_fn)get(QZ_SLOT_LOAD_GROUP_MSG_HIS);
    qz_load_group_list_fn files = (qz_load_group_list_fn)get(QZ_SLOT_LOAD_GROUP_FILE);
    qz_free_record_fn free_record = (qz_free_record_fn)get(QZ_SLOT_FREE_RECORD);
    qz_free_record_list_fn free_list = (qz_free_record_list_fn)get(QZ_SLOT_FREE_RECORD_LIST);
    sink s = {out, size};
    /* Gives the caller a terminated string even when the first load fails; with size 0, out is not
       touched. */
    if (size) out[0] = '\0';
    qz_record_list* list = NULL;
    qz_record* record = NULL;
    int32_t i, j;

    if (infos(&list) != 0) return 101;
    for (i = 0; i < list->count; ++i) put_info(&s, "info", (const qz_group_info*)list->items[i]);
    /* A second load frees the list it replaces. */
    if (infos(&list) != 0) return 101;
    /* The free takes the pointer's address and must null it, which the next line checks. */
    free_list(&list);
    if (list) return 111;

    if (one(group_id, &record) != 0) return 102;
    put_info(&s, "one", (const qz_group_info*)record);
    free_record(&record);
    if (record) return 110;

    if (members(group_id, &list) != 0) return 103;
    for (i = 0; i < list->count; ++i) {
        const qz_group_member* m = (const qz_group_member*)list->items[i];
        put(&s, "member ");
        put_user(&s, &m->user);
        put(&s, "|%d|%s\n", m->flag, m->kept);
    }
    free_list(&list);

    if (messages(group_id, &list) != 0) return 104;
    for (i = 0; i < list->count; ++i) {
        const qz_group_message* m = (const qz_group_message*)list->items[i];
        put(&s, "message %d|", m->group_id);
        put_user(&s, &m->user);
        put(&s, "|");
        /* The cast keeps bytes above 0x7f at two digits: a signed 0xce would print as ffffffce. */
        for (j = 0; j < m->msg_length; ++j) put(&s, "%02x", (unsigned char)m->msg[j]);
        /* The first number is the byte just past the content, which the caller's test expects to
           be 0. */
        put(&s, "|%d|%s|%d\n", m->msg[m->msg_length], m->ctime, m->flag);
    }
    free_list(&list);

    if (files(group_id, &list) != 0) return 105;
    for (i = 0; i < list->count; ++i) {
        const qz_group_file* f = (const qz_group_file*)list->items[i];
        put(&s, "file %d|%d|%d|%s|%s|%d|%s|", f->groupfile_id, f->file_sid, f->file_id,
            f->file_name, f->file_size, f->file_type, f->file_md5);
        put_user(&s, &f->user);
        put(&s, "|%s\n", f->ctime);
    }
    free_list(&list);
    return 0;
}
