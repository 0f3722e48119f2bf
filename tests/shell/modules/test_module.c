/* A module for the host's tests, built in several forms (see CMakeLists.txt). It tells
 * what happened to it through the configuration store, under "tm.<NAME>.<event>":
 *   inits, runs    counts of initDll and work
 *   stopped        "1" once stopAllThread ran
 *   ended          n when destoryDll ran as the n-th of all test modules ("tm.order")
 *   unloaded       n when the library left memory as the n-th ("tm.unloads")
 *   "tm.asked"     every queryCanQuit appends NAME and a space
 *   app            the id of the application entry work got
 * work(a, b) as an application's gate (b non-zero) sets *(int32_t*)b to the integer
 * setting "tm.<NAME>.answer" and writes "gate" into the text output a.
 * queryCanQuit answers the integer setting "tm.<NAME>.canquit" (default 1).
 * With MARKER, loading the library at all creates the file named by QZ_TEST_MARKER.
 * With NODELETE, the loader keeps the library in memory after its unload.
 * With RECURSE, initDll runs its own code through slot 8 and notes the result as
 * "tm.<NAME>.inner". */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qzmodule.h"

#define STR2(x) #x
#define STR(x) STR2(x)
#define KEY(event) "tm." STR(NAME) "." event

static qz_get_service_fn services;

#ifdef MARKER
__attribute__((constructor)) static void loaded(void) {
    const char* path = getenv("QZ_TEST_MARKER");
    if (path) close(open(path, O_WRONLY | O_CREAT, 0600));
}
#endif

static void count(const char* key);

/* Through the configuration store's own functions in the host, which outlive the library;
 * a library that stays in memory would run this only as the process ends. */
#ifndef NODELETE
__attribute__((destructor)) static void unloaded(void) {
    if (!services) return;
    qz_config_get_int_fn get_int = (qz_config_get_int_fn)services(QZ_SLOT_CONFIG_GET_INT);
    count("tm.unloads");
    char text[16];
    snprintf(text, sizeof text, "%d", get_int("tm.unloads", 0));
    ((qz_config_set_fn)services(QZ_SLOT_CONFIG_SET))(KEY("unloaded"), text);
}
#endif

static void count(const char* key) {
    qz_config_get_int_fn get_int = (qz_config_get_int_fn)services(QZ_SLOT_CONFIG_GET_INT);
    qz_config_set_fn set = (qz_config_set_fn)services(QZ_SLOT_CONFIG_SET);
    char text[16];
    snprintf(text, sizeof text, "%d", get_int(key, 0) + 1);
    set(key, text);
}

#ifndef NO_QUIT
static void mark(const char* key) {
    ((qz_config_set_fn)services(QZ_SLOT_CONFIG_SET))(key, "1");
}
#endif

QZ_MODULE_EXPORT void getDllInfo(void* record) {
    qz_module_info* info = (qz_module_info*)record;
    info->code = CODE;
    info->version = VERSION;
    strcpy(info->name, STR(NAME));
}

QZ_MODULE_EXPORT void initDll(qz_get_service_fn get_service, intptr_t main_window) {
    (void)main_window;
    services = get_service;
    count(KEY("inits"));
#ifdef RECURSE
    char text[16];
    snprintf(text, sizeof text, "%d", ((qz_run_module_fn)services(QZ_SLOT_RUN_MODULE))(CODE, 0, 0));
    ((qz_config_set_fn)services(QZ_SLOT_CONFIG_SET))(KEY("inner"), text);
#endif
}

QZ_MODULE_EXPORT int32_t work(intptr_t a, intptr_t b) {
    count(KEY("runs"));
    if (b) {
        qz_config_get_int_fn get_int = (qz_config_get_int_fn)services(QZ_SLOT_CONFIG_GET_INT);
        *(int32_t*)b = get_int(KEY("answer"), 0);
        strcpy((char*)a, "gate");
    } else if (a) {
        ((qz_config_set_fn)services(QZ_SLOT_CONFIG_SET))(KEY("app"), ((const qz_app_entry*)a)->id);
    }
    return VERSION * 100;
}

/* "ended" holds the place in the order of all test modules' ends. */
QZ_MODULE_EXPORT void destoryDll(void) {
    qz_config_get_int_fn get_int = (qz_config_get_int_fn)services(QZ_SLOT_CONFIG_GET_INT);
    count("tm.order");
    char text[16];
    snprintf(text, sizeof text, "%d", get_int("tm.order", 0));
    ((qz_config_set_fn)services(QZ_SLOT_CONFIG_SET))(KEY("ended"), text);
}

#ifndef NO_QUIT
QZ_MODULE_EXPORT int32_t queryCanQuit(void) {
    qz_config_get_fn get = (qz_config_get_fn)services(QZ_SLOT_CONFIG_GET);
    const char* before = get("tm.asked");
    char asked[256];
    snprintf(asked, sizeof asked, "%s%s ", before ? before : "", STR(NAME));
    ((qz_config_set_fn)services(QZ_SLOT_CONFIG_SET))("tm.asked", asked);
    return ((qz_config_get_int_fn)services(QZ_SLOT_CONFIG_GET_INT))(KEY("canquit"), 1);
}

QZ_MODULE_EXPORT void stopAllThread(void) {
    mark(KEY("stopped"));
}
#endif
