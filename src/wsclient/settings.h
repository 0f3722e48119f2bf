// The settings kept on the work server: the server-wide values of sys_config, read after
// each login, and the per-user "#" keys of sys_ini, read after login and written back whole.
#pragma once

namespace wsclient {

class ConfigStore;
class WorkConnection;

// Fills store from sys_config (on session, whose request lock the caller may hold) and then
// from the user's sys_ini rows, so that a user's own value wins. A failed query is skipped;
// the query service has shown it.
void load_server(ConfigStore& store, WorkConnection& session);

// Replaces the user's sys_ini rows with the store's "#" keys in one batch. Does nothing while
// nobody is logged in ("user_id" absent or "0").
void save_server(ConfigStore& store);

// Makes store.save() write the "#" keys through save_server.
void install_server_settings(ConfigStore& store);

}  // namespace wsclient
