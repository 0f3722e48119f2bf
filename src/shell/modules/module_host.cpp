#include "shell/modules/module_host.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>

#include "codesign/publisher.h"
#include "platform/appdir.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/stop_scope.h"
#include "platform/text.h"
#include "shell/services.h"
#include "wsclient/config_store.h"
#include "wsclient/errors.h"
#include "wsclient/services.h"

namespace shell {
namespace {

using wsclient::QZException;

std::unique_ptr<ModuleHost>& current_host() {
    static std::unique_ptr<ModuleHost> h;
    return h;
}
std::atomic<intptr_t> main_window_handle{0};

int32_t int_of(const char* text) {
    return text ? static_cast<int32_t>(std::strtol(text, nullptr, 10)) : 0;
}

constexpr std::string_view library_suffix = ".so";
// The field the catalogue's names travel in holds 255 bytes of name.
constexpr size_t catalogue_name_bytes = 255;
// What the file system takes as one name.
constexpr size_t local_name_bytes = 255;

// name cut to max bytes by prefix (which cuts a text without splitting a character), the
// library suffix kept so that a cut name still names a library.
template <class Prefix>
std::string fitted(const std::string& name, size_t max, Prefix prefix) {
    if (name.size() <= max) return name;
    if (!name.ends_with(library_suffix)) return std::string(prefix(name, max));
    std::string stem = name.substr(0, name.size() - library_suffix.size());
    return std::string(prefix(stem, max - library_suffix.size())) + std::string(library_suffix);
}

std::string_view utf8_prefix(std::string_view text, size_t max) {
    if (text.size() <= max) return text;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string program_folder() {
    std::string f = platform::program_folder();
    if (auto* store = wsclient::current_config()) f = store->get("apppath", f);
    if (!f.empty() && f.back() != '/') f += '/';
    return f;
}

std::string program_name() {
    std::string own = platform::program_file_name();
    if (auto* store = wsclient::current_config()) own = store->get("appname", own);
    return own;
}

// The catalogue's file name as a library of the program folder. The host reads, replaces and
// deletes that file, so it must be one plain name with the library suffix (never conf.ini,
// the program or any other file of the client), or the module is invalid.
std::string local_name(const std::string& wire_name) {
    std::string name;
    try {
        name = platform::utf8(wire_name);
    } catch (const platform::TextError&) {
        throw QZException(wsclient::err_invalid_module);
    }
    name = fitted(name, local_name_bytes, utf8_prefix);
    if (!platform::plain_file_name(name) || name.size() <= library_suffix.size() ||
        !name.ends_with(library_suffix) || name == program_name())
        throw QZException(wsclient::err_invalid_module);
    return name;
}

void* entry(const platform::Library& lib, const char* name) {
    if (void* p = lib.symbol(name)) return p;
    return lib.symbol(("_" + std::string(name)).c_str());
}

// A query's rows through the service table, as a module would run it.
struct Rows {
    int32_t handle = -1;
    int32_t rows = 0, columns = 0;
    ~Rows() {
        if (handle != -1) service<qz_release_fn>(QZ_SLOT_RELEASE)(handle);
    }
    const char* cell(int32_t r, int32_t c) const {
        return service<qz_cell_text_fn>(QZ_SLOT_CELL_TEXT)(handle, r, c);
    }
    bool take(int32_t h) {
        handle = h;
        if (h == -1) return false;
        service<qz_dimensions_fn>(QZ_SLOT_DIMENSIONS)(h, &rows, &columns);
        return true;
    }
};

void copy_field(char (&field)[QZ_APP_FIELD_SIZE], const std::string& text) {
    size_t n = std::min(text.size(), sizeof field - 1);
    std::memcpy(field, text.data(), n);
}

}  // namespace

qz_app_entry AppEntry::record() const {
    qz_app_entry r{};
    copy_field(r.id, id);
    copy_field(r.name, name);
    copy_field(r.func_code, func_code);
    copy_field(r.app_pic_id, app_pic_id);
    copy_field(r.win_pic_id, win_pic_id);
    copy_field(r.b_func_code, b_func_code);
    return r;
}

ModuleHost::ModuleHost(wsclient::WorkConnection& connection, qz_get_service_fn getter)
    : connection_(connection), getter_(getter), scope_(std::make_shared<platform::StopScope>()) {
    read_catalogue();
    wsclient::set_module_scope(scope_);
}

void ModuleHost::read_catalogue() {
    int32_t st = service<qz_prepare_fn>(QZ_SLOT_PREPARE)(
        "000", "0000", "", "select code, ver, fid, filename from vw_funcs order by code");
    if (st == -1) return;
    Rows result;
    if (!result.take(service<qz_execute_query_on_fn>(QZ_SLOT_EXECUTE_QUERY_ON)(
            st, wsclient::handle_of(&connection_))))
        return;
    if (result.columns < 4) return;
    for (int32_t r = 0; r < result.rows; ++r) {
        ModuleCatalogEntry e;
        e.code = int_of(result.cell(r, 0));
        e.ver = int_of(result.cell(r, 1));
        e.fid = int_of(result.cell(r, 2));
        const char* name = result.cell(r, 3);
        e.filename = fitted(name ? name : "", catalogue_name_bytes, platform::gbk_prefix);
        if (!catalogue_.emplace(e.code, e).second) throw QZException(wsclient::err_no_resources);
    }
}

ModuleHost::~ModuleHost() {
    std::lock_guard g(mutex_);
    if (!stopped_) stop_all();
    // Only now, not in stop_all: the quit still writes settings through the slots after that.
    // The modules' threads find their connections shut and their questions answered, so the
    // ends that join them return at once; what they ask after fails at once.
    std::shared_ptr<platform::StopScope> other = wsclient::set_module_scope(scope_);
    scope_->stop();
    for (auto& [code, m] : loaded_) m.destoryDll();
    // Unloads in code order too (a map's clear() takes no care of order).
    while (!loaded_.empty()) loaded_.erase(loaded_.begin());
    // A host made before this one ended keeps its scope.
    wsclient::set_module_scope(other == scope_ ? nullptr : std::move(other));
}

std::unique_ptr<platform::Library> ModuleHost::load_checked(const std::string& path) {
    // What is loaded is the very bytes that were checked.
    std::string image;
    if (codesign::check_publisher_signature(path, &image) != codesign::Check::valid) return {};
    return platform::Library::load(image, std::filesystem::path(path).filename().string());
}

const LoadedModule& ModuleHost::load(int32_t code) {
    std::lock_guard g(mutex_);
    if (auto it = loaded_.find(code); it != loaded_.end()) return it->second;
    auto c = catalogue_.find(code);
    if (c == catalogue_.end()) throw QZException(wsclient::err_unknown_module);
    // A module whose initDll runs itself would load it again and again.
    if (!loading_.insert(code).second) throw QZException(wsclient::err_no_resources);
    struct Loading {
        std::set<int32_t>& codes;
        int32_t code;
        ~Loading() { codes.erase(code); }
    } loading{loading_, code};
    const ModuleCatalogEntry entry_of = c->second;
    const std::string folder = program_folder();
    const std::string path = folder + local_name(entry_of.filename);

    // The library already here, when it is ours, up to date and can be replaced.
    std::unique_ptr<platform::Library> lib;
    if (::access(path.c_str(), R_OK | W_OK) == 0) {
        lib = load_checked(path);
        auto info = lib ? reinterpret_cast<qz_getDllInfo_fn>(entry(*lib, "getDllInfo")) : nullptr;
        if (info) {
            alignas(8) unsigned char record[1024] = {};
            info(record);
            int32_t version = 0;
            std::memcpy(&version, record + 4, sizeof version);
            if (version != entry_of.ver) lib.reset();
        } else {
            lib.reset();
        }
    }
    if (!lib) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw QZException(wsclient::err_invalid_module);
        if (service<qz_download_file_fn>(QZ_SLOT_DOWNLOAD_FILE)(entry_of.fid, folder.c_str(),
                                                                path.c_str(), nullptr, 0) != 0)
            throw QZException(wsclient::err_invalid_module);
        lib = load_checked(path);
        if (!lib) {
            // Checked again at every load; nothing gains from keeping what failed.
            ::unlink(path.c_str());
            throw QZException(wsclient::err_invalid_module);
        }
    }

    LoadedModule m;
    m.getDllInfo = reinterpret_cast<qz_getDllInfo_fn>(entry(*lib, "getDllInfo"));
    m.initDll = reinterpret_cast<qz_initDll_fn>(entry(*lib, "initDll"));
    m.work = reinterpret_cast<qz_work_fn>(entry(*lib, "work"));
    m.destoryDll = reinterpret_cast<qz_destoryDll_fn>(entry(*lib, "destoryDll"));
    m.queryCanQuit = reinterpret_cast<qz_queryCanQuit_fn>(entry(*lib, "queryCanQuit"));
    m.stopAllThread = reinterpret_cast<qz_stopAllThread_fn>(entry(*lib, "stopAllThread"));
    if (!m.getDllInfo || !m.initDll || !m.work || !m.destoryDll)
        throw QZException(wsclient::err_invalid_module);
    m.library = std::move(lib);
    m.initDll(getter_, main_window_handle.load());
    return loaded_.emplace(code, std::move(m)).first->second;
}

const LoadedModule* ModuleHost::find_loaded(int32_t code) const {
    std::lock_guard g(mutex_);
    auto it = loaded_.find(code);
    return it == loaded_.end() ? nullptr : &it->second;
}

int32_t ModuleHost::run(int32_t code, intptr_t a, intptr_t b) {
    qz_work_fn work = nullptr;
    try {
        work = load(code).work;
    } catch (const QZException& e) {
        wsclient::show(e);
        return -1;
    }
    return work(a, b);
}

const LoadedModule* ModuleHost::resource_module() {
    if (resources_refused_) return nullptr;
    run(resource_module_code, 0, 0);
    const LoadedModule* m = find_loaded(resource_module_code);
    if (!m) resources_refused_ = true;
    return m;
}

bool ModuleHost::all_can_quit() {
    std::vector<qz_queryCanQuit_fn> asks;
    {
        std::lock_guard g(mutex_);
        for (auto& [code, m] : loaded_)
            if (m.queryCanQuit) asks.push_back(m.queryCanQuit);
    }
    for (auto ask : asks)
        if (ask() == 0) return false;
    return true;
}

void ModuleHost::stop_all() {
    std::vector<qz_stopAllThread_fn> stops;
    {
        std::lock_guard g(mutex_);
        stopped_ = true;
        for (auto& [code, m] : loaded_)
            if (m.stopAllThread) stops.push_back(m.stopAllThread);
    }
    for (auto stop : stops) stop();
}

bool ModuleHost::load_app_list() {
    auto* store = wsclient::current_config();
    std::string user = store ? store->get("user_id", "") : "";
    std::string division = store ? store->get("division", "") : "";
    int32_t st = service<qz_prepare_fn>(QZ_SLOT_PREPARE)(
        "000", "0000", "",
        "select a.id, a.name, a.func_code, a.app_pic_id, a.win_pic_id, a.b_func_code  from "
        "m_app a, t_user_app b where a.id=b.app_id and b.user_id = :1 and user_div=:2 order by "
        "a.id");
    if (st == -1) return false;
    auto bind = service<qz_bind_text_fn>(QZ_SLOT_BIND_TEXT);
    if (bind(st, 0, user.c_str(), static_cast<int32_t>(user.size())) == -1 ||
        bind(st, 1, division.c_str(), static_cast<int32_t>(division.size())) == -1)
        return false;
    Rows result;
    if (!result.take(service<qz_execute_query_fn>(QZ_SLOT_EXECUTE_QUERY)(st))) return false;
    std::vector<AppEntry> apps;
    for (int32_t r = 0; r < result.rows; ++r) {
        auto text = [&](int c) {
            const char* v = c < result.columns ? result.cell(r, c) : nullptr;
            return std::string(v ? v : "");
        };
        apps.push_back({text(0), text(1), text(2), text(3), text(4), text(5)});
    }
    apps_ = std::move(apps);
    return true;
}

void set_module_main_window(intptr_t handle) {
    main_window_handle = handle;
}

ModuleHost* module_host() {
    return current_host().get();
}

void replace_module_host(std::unique_ptr<ModuleHost> host) {
    // The old host's modules end before the new one exists.
    current_host().reset();
    current_host() = std::move(host);
}

void end_module_host() {
    current_host().reset();
}

void open_application(ModuleHost& host, const AppEntry& entry) {
    bool go_on = entry.b_func_code == "0";
    if (!go_on) {
        char text_out[QZ_APP_TEXT_OUTPUT_SIZE] = {};
        int32_t int_out = 0;
        host.run(int_of(entry.b_func_code.c_str()), reinterpret_cast<intptr_t>(text_out),
                 reinterpret_cast<intptr_t>(&int_out));
        go_on = int_out == 1;
    }
    if (!go_on || entry.func_code == "0") return;
    qz_app_entry record = entry.record();
    host.run(int_of(entry.func_code.c_str()), reinterpret_cast<intptr_t>(&record), 0);
    config_set("appid", entry.id);
}

}  // namespace shell
