#include "wsclient/config_store.h"
#include "wsclient/frame.h"

#include <algorithm>
#include <climits>

#include "platform/appdir.h"
#include "platform/ini.h"

namespace wsclient {
namespace {

std::unique_ptr<ConfigStore>& current() {
    static std::unique_ptr<ConfigStore> store;
    return store;
}

// Held while the current store is replaced and while with_current_config runs.
std::recursive_mutex& current_mutex() {
    static std::recursive_mutex m;
    return m;
}

// Splits "section@entry" at the first "@"; empty parts mean the key stays in memory.
bool split_local(std::string_view key, std::string_view& section, std::string_view& entry) {
    // "a@b@c" gives section "a" and entry "b@c". "@b" and "a@" give false, so save_local passes
    // over them.
    size_t at = key.find('@');
    if (at == std::string_view::npos) return false;
    section = key.substr(0, at);
    entry = key.substr(at + 1);
    return !section.empty() && !entry.empty();
}

}  // namespace

bool is_local_key(std::string_view key) {
    return key.find('@') != std::string_view::npos;
}
bool is_server_key(std::string_view key) {
    return key.find('#') != std::string_view::npos;
}
bool is_platform_key(std::string_view key) {
    return key == "apppath" || key == "appname";
}

ConfigStore::ConfigStore() : ConfigStore(platform::program_folder()) {}

ConfigStore::ConfigStore(std::string folder) {
    if (folder.empty()) folder = "./";
    if (folder.back() != '/') folder += '/';
    set("apppath", folder);
    set("appname", platform::program_file_name());
    // Comes after "apppath" is set, because ini_path builds the file name from it.
    load_local();
}

ConfigStore::~ConfigStore() {
    save_local();
}

std::string ConfigStore::ini_path() const {
    return get("apppath", "./") + "conf.ini";
}

void ConfigStore::load_local() {
    platform::IniFile ini = platform::IniFile::load(ini_path());
    // Entries with an empty value are not taken over, so get returns the caller's fallback for
    // them.
    for (const auto& section : ini.sections())
        for (const auto& name : ini.keys(section))
            if (auto value = ini.get(section, name); value && !value->empty())
                set(section + "@" + name, *value);
}

std::optional<std::string> ConfigStore::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::string ConfigStore::get(std::string_view key, std::string_view fallback) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? std::string(fallback) : it->second;
}

int ConfigStore::get_int(std::string_view key, int fallback) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return fallback;
    // As a C atoi reads it, but saturating instead of overflowing.
    const std::string& s = it->second;
    // " -12ab" gives -12 and "abc" gives 0. "99999999999" stops at 9999999999, the first value
    // above 2147483648, and becomes INT_MAX. The limit is INT_MAX + 1 so that "-2147483648" is
    // still read exactly.
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (negative) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

void ConfigStore::set(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
        values_.emplace(std::string(key), std::string(value));
    else
        it->second.assign(value);
    // Cleared for memory-only keys and unchanged values too; the next save_local then rewrites the
    // file.
    local_saved_ = false;
}

void ConfigStore::save() {
    save_local();
    // Runs without mutex_ held, so the saver can call get and set on this store.
    if (server_saver_) server_saver_(*this);
}

// Map nodes stay where they are when other keys are added, so only a change to this key or the end
// of the store affects the pointer.
const char* ConfigStore::stored_text(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : it->second.c_str();
}

bool ConfigStore::local_saved() const {
    std::lock_guard lock(mutex_);
    return local_saved_;
}

std::map<std::string, std::string, std::less<>> ConfigStore::values() const {
    std::lock_guard lock(mutex_);
    return values_;
}

void ConfigStore::save_local() {
    // Taken before the lock: ini_path calls get, which locks mutex_ itself, and a std::mutex
    // cannot be locked twice by one thread.
    const std::string path = ini_path();
    std::lock_guard lock(mutex_);
    if (local_saved_) return;
    // Re-read the file so that entries and comments written by hand survive.
    platform::IniFile ini = platform::IniFile::load(path);
    for (const auto& [key, value] : values_) {
        std::string_view section, entry;
        if (split_local(key, section, entry)) ini.set(section, entry, value);
    }
    ini.save(path);  // a failed write is not reported; the values stay in memory
    local_saved_ = true;
}

ConfigStore* current_config() {
    // Takes no lock, so the pointer is good only until the store is replaced. Threads that may
    // outlive it use with_current_config.
    return current().get();
}

void set_current_config(std::unique_ptr<ConfigStore> store) {
    std::lock_guard lock(current_mutex());
    // The earlier store's destructor runs here and writes its unsaved local keys. A null store
    // just ends the current one.
    current() = std::move(store);
}

bool with_current_config(const std::function<void(ConfigStore&)>& fn) {
    // Held for the whole of fn, so a replacement waits until fn returns. The mutex is recursive,
    // so fn may call with_current_config again.
    std::lock_guard lock(current_mutex());
    if (!current()) return false;
    fn(*current());
    return true;
}

int32_t max_trans_bytes() {
    ConfigStore* c = current_config();
    // 0 stands for "not set", with or without a store; max_trans_of turns it into a usable size.
    return max_trans_of(c ? c->get_int("maxtransbyte", 0) : 0);
}

}  // namespace wsclient
