/* The sample function module: built against qzmodule.h alone, it shows the entry points
 * and calls the host back through the service getter.
 *
 * work(0, 0) (or with an application entry, as the applications page runs it): reads the
 * user's code (slot 6), takes its MD5 digest (slot 27) as hexadecimal text (slot 18), stores
 * that under "sample_digest" with the number of runs under "sample_runs" (slots 87 and 7),
 * and returns the AES buffer length of the user code (slot 50). */
#include <stdio.h>
#include <string.h>

#include "qzmodule.h"

#define SAMPLE_CODE 0x20000001
#define SAMPLE_VERSION 1

static qz_get_service_fn services;

QZ_MODULE_EXPORT void getDllInfo(void* record) {
    qz_module_info* info = (qz_module_info*)record;
    info->code = SAMPLE_CODE;
    info->version = SAMPLE_VERSION;
    /* "示例应用" in GBK; no application of the demo's (flags 0) */
    strcpy(info->name, "\xca\xbe\xc0\xfd\xd3\xa6\xd3\xc3");
}

QZ_MODULE_EXPORT void initDll(qz_get_service_fn get_service, intptr_t main_window) {
    (void)main_window;
    services = get_service;
}

QZ_MODULE_EXPORT int32_t work(intptr_t a, intptr_t b) {
    (void)a;
    (void)b;
    if (!services) return -1;
    qz_config_get_fn get = (qz_config_get_fn)services(QZ_SLOT_CONFIG_GET);
    qz_config_set_fn set = (qz_config_set_fn)services(QZ_SLOT_CONFIG_SET);
    qz_config_get_int_fn get_int = (qz_config_get_int_fn)services(QZ_SLOT_CONFIG_GET_INT);
    qz_md5_fn md5 = (qz_md5_fn)services(QZ_SLOT_MD5);
    qz_to_hex_fn to_hex = (qz_to_hex_fn)services(QZ_SLOT_TO_HEX);
    qz_aes_padded_length_fn padded = (qz_aes_padded_length_fn)services(QZ_SLOT_AES_PADDED_LENGTH);

    const char* user = get("user_code");
    if (!user) user = "";
    uint8_t digest[16];
    md5(user, (int32_t)strlen(user), digest);
    char hex[33] = {0};
    if (!to_hex(digest, 16, hex, 32)) return -1;
    set("sample_digest", hex);

    char runs[16];
    snprintf(runs, sizeof runs, "%d", get_int("sample_runs", 0) + 1);
    set("sample_runs", runs);
    return padded((int32_t)strlen(user));
}

QZ_MODULE_EXPORT void destoryDll(void) {
    services = 0;
}
