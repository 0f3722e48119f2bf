// How the windows reach function modules: run one by its code, and the questions the quit
// asks of every loaded module. The module host answers them; tests put their own in.
#pragma once

#include <cstdint>

namespace shell {

class ModuleCalls {
  public:
    virtual ~ModuleCalls() = default;
    // Loads the module when needed and runs its work(a, b); a failure has been shown and the
    // result is then not meaningful.
    virtual int32_t run(int32_t code, intptr_t a, intptr_t b) = 0;
    // Whether the module is loaded (it is never loaded by asking).
    virtual bool find_loaded(int32_t code) = 0;
    // Whether every loaded module agrees that the client quits.
    virtual bool all_can_quit() = 0;
    // Tells every loaded module to stop its threads.
    virtual void stop_all() = 0;
};

// The current module host (made at every login): modules run through service slot 8, as a
// module would run them; without a host nothing is loaded, so nothing refuses the quit.
class HostModuleCalls : public ModuleCalls {
  public:
    int32_t run(int32_t code, intptr_t a, intptr_t b) override;
    bool find_loaded(int32_t code) override;
    bool all_can_quit() override;
    void stop_all() override;
};

// The built-in modules the friend list and the main window call by code.
enum BuiltinModule : int32_t {
    module_file_manager = 0x10000001,
    module_user_picker = 0x10000003,
    module_profile_viewer = 0x10000005,
    module_text_editor = 0x10000006,
    module_close_prompt = 0x10000008,
    module_options = 0x10000009,
    module_new_group_name = 0x1000000F,
    module_edit_group_data = 0x10000010,
    module_group_history = 0x10000012,
    module_user_manual = 69,
};

}  // namespace shell
