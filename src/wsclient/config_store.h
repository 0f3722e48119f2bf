// The client's one key/value store of settings and session values.
//
// Where a value lives follows from its key: "section@entry" is kept in conf.ini in the
// program folder, a key with "#" in the server's per-user settings, anything else in
// memory only. Keys and values are GBK byte strings. Every call may come from any thread:
// the polling and group threads read it while the windows write.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wsclient {

class ConfigStore {
  public:
    // Writes the server-kept keys; installed by the remote-query layer once it exists.
    using ServerSaver = std::function<void(ConfigStore&)>;

    // Uses the program folder (QZ_APPDIR overrides it).
    ConfigStore();
    // Uses folder (with or without a trailing '/') in place of the program folder.
    explicit ConfigStore(std::string folder);
    ~ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    std::optional<std::string> get(std::string_view key) const;
    std::string get(std::string_view key, std::string_view fallback) const;
    // Leading decimal digits of the value (0 when there are none); fallback when absent.
    int get_int(std::string_view key, int fallback) const;
    void set(std::string_view key, std::string_view value);

    // conf.ini, then the server-kept keys.
    void save();
    // Writes every local key to conf.ini unless nothing changed since the last write.
    void save_local();

    bool local_saved() const;
    // The stored text itself, for the C interface that hands out pointers: valid until the
    // key is set again or the store goes. Null when absent.
    const char* stored_text(std::string_view key) const;
    // A copy: another thread may set a value while the caller walks it.
    std::map<std::string, std::string, std::less<>> values() const;
    std::string ini_path() const;

    // No saver is installed by default: until the remote-query layer installs one,
    // save() writes conf.ini only.
    void set_server_saver(ServerSaver saver) { server_saver_ = std::move(saver); }

  private:
    void load_local();

    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;
    bool local_saved_ = true;
    ServerSaver server_saver_;
};

// Where a key is kept.
bool is_local_key(std::string_view key);   // has "@"
bool is_server_key(std::string_view key);  // has "#"
// "apppath" and "appname": the program's folder and file name, which only the platform
// gives (the store's constructor); a value from anywhere else would move where the program
// reads, replaces and deletes its files.
bool is_platform_key(std::string_view key);

// The process-wide store made at start-up; null before.
ConfigStore* current_config();
// Replaces (and destroys) any earlier store.
void set_current_config(std::unique_ptr<ConfigStore> store);
// Runs fn on the current store while no other thread can replace it; false when there is
// none. For threads that may still run while the program ends.
bool with_current_config(const std::function<void(ConfigStore&)>& fn);

// "maxtransbyte" of the current store, the frame buffer of every stream and flat exchange
// (default 4096), kept in the range both ends share (max_trans_of in wsclient/frame.h).
int32_t max_trans_bytes();

}  // namespace wsclient
