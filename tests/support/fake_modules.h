// Function modules for window tests: each call is noted, and a test answers the records of
// the codes it cares about as the module would fill them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shell/modules/module_calls.h"

namespace qztest {

class FakeModules : public shell::ModuleCalls {
  public:
    using Work = std::function<int32_t(intptr_t a, intptr_t b)>;

    int32_t run(int32_t code, intptr_t a, intptr_t b) override {
        runs.push_back(code);
        log.push_back("run " + std::to_string(code));
        auto it = work.find(code);
        return it == work.end() ? 0 : it->second(a, b);
    }
    bool find_loaded(int32_t code) override { return work.count(code) > 0; }
    bool all_can_quit() override {
        log.push_back("can_quit");
        return can_quit;
    }
    void stop_all() override { log.push_back("stop_all"); }

    int count(int32_t code) const {
        int n = 0;
        for (int32_t c : runs) n += c == code;
        return n;
    }

    std::map<int32_t, Work> work;
    std::vector<int32_t> runs;
    std::vector<std::string> log;
    bool can_quit = true;
};

}  // namespace qztest
