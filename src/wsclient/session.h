// The session connection and the connection services built on it: attached connections for
// single requests, the server lookup, and connections to the server that holds a file or
// object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "wsclient/connection.h"
#include "wsclient/messages.h"

namespace wsclient {

// The process-wide session connection; null before the first login and after shutdown.
WorkConnection* session_connection();
// A new, unconnected session connection for ip and port; replaces (and destroys) any
// earlier one. The login opens it.
WorkConnection& new_session_connection(std::string ip, uint16_t port);
// Destroys the session connection (shutdown).
void end_session_connection();
// The session server's address, read under a hold of the session, so a logout or a new login
// on another thread never frees it under the read. Throws when there is no session.
std::pair<std::string, uint16_t> session_address();

// Throwing forms, for callers that handle failures themselves.
std::unique_ptr<WorkConnection> attached_connection();
bool lookup_server_or_throw(WorkConnection* connection, int32_t server_id, ServerAddress& out);

// Services. Failures are shown to the person; the result says whether there is anything.
// A new connection to the session's server, attached; null on failure (shown). Freed with
// free_connection.
WorkConnection* new_attached_connection();
// Frees a connection from new_attached_connection, open_server_for_file or open_server;
// null does nothing.
void free_connection(WorkConnection* connection);
// The address of work server server_id, asked over connection (or over a new attached
// connection when null). False when the server answers for another id, or on failure (shown).
bool lookup_server(WorkConnection* connection, int32_t server_id, std::string& ip_out,
                   uint16_t& port_out, int32_t& value_out);
// A connection to the server that holds a file: attached when it is the own server, opened
// with the file's token otherwise. Null when the lookup fails or on failure (shown).
WorkConnection* open_server_for_file(int32_t server_id, int32_t file_id, std::string_view token);
// A connection to server server_id on behalf of the own server. Null on failure; only the
// lookup's failures are shown.
WorkConnection* open_server(int32_t server_id, std::string_view token, int32_t value);

}  // namespace wsclient
