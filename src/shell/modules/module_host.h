// The function-module host: the server's module catalogue, loading a module's library
// (signature check, version check, download again when outdated), and calling its entry
// points. One host per login; the current one serves slot 8 and the resource slots 90-92.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sdk/qzmodule.h"

namespace platform {
class Library;
class StopScope;
}  // namespace platform
namespace wsclient {
class WorkConnection;
}

namespace shell {

// The server's catalogue code for the resource module.
constexpr int32_t resource_module_code = 0x1000000E;

struct ModuleCatalogEntry {
    int32_t code = 0;
    int32_t ver = 0;
    int32_t fid = 0;
    std::string filename;  // GBK, at most 255 bytes (a longer name is cut, keeping ".so")
};

struct LoadedModule {
    std::unique_ptr<platform::Library> library;
    qz_getDllInfo_fn getDllInfo = nullptr;
    qz_initDll_fn initDll = nullptr;
    qz_work_fn work = nullptr;
    qz_destoryDll_fn destoryDll = nullptr;
    qz_queryCanQuit_fn queryCanQuit = nullptr;    // optional
    qz_stopAllThread_fn stopAllThread = nullptr;  // optional
};

// One of the user's applications (m_app); texts are GBK.
struct AppEntry {
    std::string id, name, func_code, app_pic_id, win_pic_id, b_func_code;
    // The record modules receive.
    qz_app_entry record() const;
};

class ModuleHost {
  public:
    // Reads the catalogue on connection. A code listed twice throws application error 17;
    // a failing query leaves the catalogue empty. Then the calls on the modules' own threads
    // run in the host's stop scope (wsclient::set_module_scope).
    ModuleHost(wsclient::WorkConnection& connection, qz_get_service_fn getter);
    // stopAllThread (unless stop_all ran), then stops the host's scope, then destoryDll of
    // every module in code order, and unloads them.
    ~ModuleHost();
    ModuleHost(const ModuleHost&) = delete;
    ModuleHost& operator=(const ModuleHost&) = delete;

    // Loads code, then calls its work(a, b) and returns the result. A failure is shown
    // and gives -1.
    int32_t run(int32_t code, intptr_t a, intptr_t b);
    // The loaded module (loading it first). Throws QZException 15 (unknown code), 16 (no
    // valid library; also a catalogue name that is not a library's: one plain name ending in
    // ".so", not the program's) or 17 (the code is still loading: its initDll ran it).
    const LoadedModule& load(int32_t code);
    const LoadedModule* find_loaded(int32_t code) const;
    // False at the first loaded module (code order) whose queryCanQuit answers 0.
    bool all_can_quit();
    void stop_all();

    // The resource module (slots 90 to 92), run first as every use does. When it cannot be
    // loaded the failure is shown once; later calls give none without asking again, so a
    // window full of icons shows one box, not one per icon.
    const LoadedModule* resource_module();

    // The user's applications; false when their query failed.
    bool load_app_list();
    const std::vector<AppEntry>& apps() const { return apps_; }

    const std::map<int32_t, ModuleCatalogEntry>& catalogue() const { return catalogue_; }

  private:
    std::unique_ptr<platform::Library> load_checked(const std::string& path);
    void read_catalogue();

    wsclient::WorkConnection& connection_;
    qz_get_service_fn getter_;
    std::map<int32_t, ModuleCatalogEntry> catalogue_;
    std::map<int32_t, LoadedModule> loaded_;
    std::set<int32_t> loading_;  // codes whose load has not returned yet
    std::vector<AppEntry> apps_;
    // What the modules' threads wait on; stopped as the modules end.
    std::shared_ptr<platform::StopScope> scope_;
    bool stopped_ = false;
    bool resources_refused_ = false;
    mutable std::recursive_mutex mutex_;  // over the maps, never over a module's work
};

// What initDll gets as the main window's handle (0 while there is none). The host does
// not look at it.
void set_module_main_window(intptr_t handle);

// The current host, replaced at every login; none before the first and after the end.
ModuleHost* module_host();
void replace_module_host(std::unique_ptr<ModuleHost> host);
void end_module_host();

// Clicking application entry: its b_func_code module first (when not "0"), its func_code
// module when that one agreed (or there was none), then "appid" is stored.
void open_application(ModuleHost& host, const AppEntry& entry);

// Slots 8 and 90 to 92 on the current host.
void install_module_services();

}  // namespace shell
