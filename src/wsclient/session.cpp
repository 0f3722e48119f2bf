#include "wsclient/session.h"

#include "wsclient/config_store.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"

#include <memory>
#include <mutex>

namespace wsclient {
namespace {

// Workers attach to the session while the UI thread may end it (a logout, a new login):
// they take their own hold of it, so it is never freed under their attach.
struct SessionSlot {
    std::mutex mutex;
    std::shared_ptr<WorkConnection> session;
};

SessionSlot& session_slot() {
    static SessionSlot slot;
    return slot;
}

std::shared_ptr<WorkConnection> held_session() {
    auto& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    return slot.session;
}

// The old session goes outside the lock: closing it may take its time.
std::shared_ptr<WorkConnection> replace_session(std::shared_ptr<WorkConnection> next) {
    auto& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    std::swap(slot.session, next);
    return next;
}

int config_int(std::string_view key, int fallback) {
    ConfigStore* c = current_config();
    return c ? c->get_int(key, fallback) : fallback;
}

// A connection to server_id, or none when the lookup says no (already shown).
std::unique_ptr<WorkConnection> open_by_id(int32_t server_id, bool show_failure,
                                           const auto& open_foreign) {
    ServerAddress a;
    // Passing null makes the lookup use an attached connection of its own. It handles its own
    // exceptions, so its failures are shown even when show_failure is false.
    if (!lookup_server(nullptr, server_id, a.ip, a.port, a.value)) return nullptr;
    try {
        // The object lives on the own server: the session's attach is proof enough.
        if (server_id == config_int("workserver_id", -1)) return attached_connection();
        auto c = std::make_unique<WorkConnection>(a.ip, a.port);
        open_foreign(*c);
        return c;
    } catch (const QZException& e) {
        if (show_failure) show(e);
        return nullptr;
    }
}

}  // namespace

WorkConnection* session_connection() {
    return held_session().get();
}

WorkConnection& new_session_connection(std::string ip, uint16_t port) {
    replace_session(nullptr).reset();
    auto next = std::make_shared<WorkConnection>(std::move(ip), port);
    WorkConnection& c = *next;
    replace_session(std::move(next));
    return c;
}

void end_session_connection() {
    replace_session(nullptr).reset();
}

std::pair<std::string, uint16_t> session_address() {
    const std::shared_ptr<WorkConnection> session = held_session();
    if (!session) throw QZException(err_not_connected);
    return {session->ip(), session->port()};
}

std::unique_ptr<WorkConnection> attached_connection() {
    const std::shared_ptr<WorkConnection> session = held_session();
    if (!session) throw QZException(err_not_connected);
    auto c = std::make_unique<WorkConnection>(session->ip(), session->port());
    c->attach(*session);
    return c;
}

bool lookup_server_or_throw(WorkConnection* connection, int32_t server_id, ServerAddress& out) {
    // Declared before the lock and the stream so that it is destroyed after them; both use this
    // connection when the caller gave none.
    std::unique_ptr<WorkConnection> own;
    if (!connection) {
        own = attached_connection();
        connection = own.get();
    }
    RequestLock lock(*connection);
    FrameStream s(connection->socket_of(), max_trans_bytes());
    return abort_as_broken([&] { return server_lookup(s, server_id, out); });
}

WorkConnection* new_attached_connection() {
    try {
        return attached_connection().release();
    } catch (const QZException& e) {
        show(e);
        return nullptr;
    }
}

void free_connection(WorkConnection* connection) {
    delete connection;
}

bool lookup_server(WorkConnection* connection, int32_t server_id, std::string& ip_out,
                   uint16_t& port_out, int32_t& value_out) {
    try {
        // The answer lands in a local first, so the caller's three outputs stay untouched when the
        // lookup says no or throws.
        ServerAddress a;
        if (!lookup_server_or_throw(connection, server_id, a)) return false;
        ip_out = std::move(a.ip);
        port_out = a.port;
        value_out = a.value;
        return true;
    } catch (const QZException& e) {
        show(e);
        return false;
    }
}

WorkConnection* open_server_for_file(int32_t server_id, int32_t file_id, std::string_view token) {
    return open_by_id(server_id, true,
                      [&](WorkConnection& c) { c.open_foreign_file(file_id, token); })
        .release();
}

WorkConnection* open_server(int32_t server_id, std::string_view token, int32_t value) {
    return open_by_id(server_id, false,
                      [&](WorkConnection& c) {
                          c.open_foreign(config_int("workserver_id", -1), token, value);
                      })
        .release();
}

}  // namespace wsclient
