/* Stand-ins for the built-in modules the main window calls, for its tests: each fills the
 * record of its call as the real module would after a person answered, from settings the
 * test stores (slot 6):
 *   user picker (0x10000003)  picks 李四 (1002) and 王五 (1003) of server 1, division 110000;
 *                             "tf.picker.cancel" = "1" cancels instead
 *   text editor (0x10000006)  confirms "tf.editor.text"
 *   close prompt (0x10000008) answers choice "tf.close.choice" and hint 0
 * Each run counts "tf.<code>.runs"; queryCanQuit answers "tf.canquit" (default 1). */
#include <stdio.h>
#include <string.h>

#include "qzmodule.h"

static qz_get_service_fn services;

#if CODE != 0x10000008
static const char* setting(const char* key) {
    const char* v = ((qz_config_get_fn)services(QZ_SLOT_CONFIG_GET))(key);
    return v ? v : "";
}
#endif

static int number(const char* key, int fallback) {
    return ((qz_config_get_int_fn)services(QZ_SLOT_CONFIG_GET_INT))(key, fallback);
}

static void count(void) {
    char key[32], text[16];
    snprintf(key, sizeof key, "tf.%d.runs", CODE);
    snprintf(text, sizeof text, "%d", number(key, 0) + 1);
    ((qz_config_set_fn)services(QZ_SLOT_CONFIG_SET))(key, text);
}

QZ_MODULE_EXPORT void getDllInfo(void* record) {
    qz_module_info* info = (qz_module_info*)record;
    info->code = CODE;
    info->version = 1;
    strcpy(info->name, "friend tools");
}

QZ_MODULE_EXPORT void initDll(qz_get_service_fn get_service, intptr_t main_window) {
    (void)main_window;
    services = get_service;
}

#if CODE == 0x10000003
static void pick(qz_picked_user* u, int32_t user, const char* code, const char* name) {
    u->server_id = 1;
    u->user_id = user;
    strcpy(u->division, "110000");
    strcpy(u->user_code, code);
    strcpy(u->user_name, name);
}
#endif

QZ_MODULE_EXPORT int32_t work(intptr_t a, intptr_t b) {
    count();
#if CODE == 0x10000003
    (void)a;
    qz_user_picker_record* r = (qz_user_picker_record*)b;
    if (strcmp(setting("tf.picker.cancel"), "1") == 0) return 0;
    pick(&r->users[0], 1002, "lisi", "\xC0\xEE\xCB\xC4");
    pick(&r->users[1], 1003, "wangwu", "\xCD\xF5\xCE\xE5");
    r->count = 2;
    r->result = 1;
#elif CODE == 0x10000006
    qz_text_editor_output* out = (qz_text_editor_output*)b;
    (void)a;
    snprintf(out->text, sizeof out->text, "%s", setting("tf.editor.text"));
    out->confirmed = 1;
#elif CODE == 0x10000008
    qz_close_prompt_record* r = (qz_close_prompt_record*)b;
    (void)a;
    r->result = 1;
    r->choice = number("tf.close.choice", 0);
    r->hint = 0;
#endif
    return 0;
}

QZ_MODULE_EXPORT void destoryDll(void) {}

QZ_MODULE_EXPORT int32_t queryCanQuit(void) {
    return number("tf.canquit", 1);
}

QZ_MODULE_EXPORT void stopAllThread(void) {}
