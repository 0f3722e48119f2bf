#include "wsclient/slot_calls.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/qzmodule.h"
#include "wsclient/config_store.h"
#include "wsclient/errors.h"
#include "wsclient/services.h"
#include "wsclient/session.h"

namespace wsclient {
namespace {

// Configuration.

ConfigStore& config() {
    ConfigStore* c = current_config();
    if (!c) throw QZException(err_user_config);
    return *c;
}

const char* s_config_get(const char* key) {
    return shown(static_cast<const char*>(nullptr),
                 [&]() -> const char* { return config().stored_text(text_arg(key)); });
}
void s_config_set(const char* key, const char* value) {
    shown_void([&] { config().set(text_arg(key), text_arg(value)); });
}
void s_config_save() {
    shown_void([] { config().save(); });
}
const char* s_config_get_default(const char* key, const char* fallback) {
    return shown(fallback, [&]() -> const char* {
        const char* value = config().stored_text(text_arg(key));
        return value ? value : fallback;
    });
}
int32_t s_config_get_int(const char* key, int32_t fallback) {
    return shown(fallback, [&] { return config().get_int(text_arg(key), fallback); });
}

// Connections.

// The connection slots show their failures themselves; what goes wrong beyond that (even in
// showing it) ends here, not in the module.
qz_connection* s_new_attached_connection() {
    return shown<qz_connection*>(nullptr, [] { return handle_of(new_attached_connection()); });
}
void s_free_connection(qz_connection* c) {
    free_connection(connection_of(c));
}

qz_bool s_lookup_server(qz_connection* c, int32_t server_id, char* ip_out, uint16_t* port_out,
                        int32_t* value_out) {
    return shown<qz_bool>(0, [&]() -> qz_bool {
        std::string ip;
        uint16_t port = 0;
        int32_t value = 0;
        if (!lookup_server(connection_of(c), server_id, ip, port, value)) return 0;
        if (ip_out) {
            size_t n = std::min(ip.size(), static_cast<size_t>(QZ_IP_TEXT_SIZE - 1));
            std::memcpy(ip_out, ip.data(), n);
            ip_out[n] = '\0';
        }
        if (port_out) *port_out = port;
        if (value_out) *value_out = value;
        return 1;
    });
}

qz_connection* s_open_server_for_file(int32_t server_id, int32_t file_id, const char* token) {
    return shown<qz_connection*>(nullptr, [&] {
        return handle_of(open_server_for_file(server_id, file_id, token ? token : ""));
    });
}
qz_connection* s_open_server(int32_t server_id, const char* token, int32_t value) {
    return shown<qz_connection*>(
        nullptr, [&] { return handle_of(open_server(server_id, token ? token : "", value)); });
}

// The text list.

// The host's text list: no part of the client ever makes one.
const std::vector<std::string>* host_text_list = nullptr;

const char* const* s_text_list() {
    return nullptr;
}
int32_t s_text_list_count() {
    return host_text_list ? static_cast<int32_t>(host_text_list->size()) : 0;
}
qz_bool s_text_list_contains(const char* text) {
    if (!host_text_list || !text) return 0;
    return std::find(host_text_list->begin(), host_text_list->end(), text) != host_text_list->end()
               ? 1
               : 0;
}

}  // namespace

void install_session_slots() {
    install_service<QZ_SLOT_CONFIG_GET>(s_config_get);
    install_service<QZ_SLOT_CONFIG_SET>(s_config_set);
    install_service<QZ_SLOT_NEW_ATTACHED_CONNECTION>(s_new_attached_connection);
    install_service<QZ_SLOT_FREE_CONNECTION>(s_free_connection);
    install_service<QZ_SLOT_LOOKUP_SERVER>(s_lookup_server);
    install_service<QZ_SLOT_OPEN_SERVER_FOR_FILE>(s_open_server_for_file);
    install_service<QZ_SLOT_OPEN_SERVER>(s_open_server);
    install_service<QZ_SLOT_CONFIG_SAVE>(s_config_save);
    install_service<QZ_SLOT_CONFIG_GET_DEFAULT>(s_config_get_default);
    install_service<QZ_SLOT_CONFIG_GET_INT>(s_config_get_int);
    install_service<QZ_SLOT_TEXT_LIST>(s_text_list);
    install_service<QZ_SLOT_TEXT_LIST_COUNT>(s_text_list_count);
    install_service<QZ_SLOT_TEXT_LIST_CONTAINS>(s_text_list_contains);
}

}  // namespace wsclient
