// What the client core expects around it: a configuration store in a folder of its own and
// prompts that record instead of showing.
#pragma once

#include <memory>
#include <string>

#include "platform/prompts.h"
#include "temp_folder_env.h"
#include "wsclient/config_store.h"
#include "wsclient/session.h"

namespace testsupport {

class ClientEnv : public TempFolderEnv {
  protected:
    void SetUp() override {
        TempFolderEnv::SetUp();
        if (HasFatalFailure()) return;
        wsclient::set_current_config(std::make_unique<wsclient::ConfigStore>(dir));
        platform::install_prompts(&prompts);
    }
    void TearDown() override {
        wsclient::end_session_connection();
        wsclient::set_current_config(nullptr);
        platform::install_prompts(nullptr);
        TempFolderEnv::TearDown();
    }
    wsclient::ConfigStore& config() { return *wsclient::current_config(); }
    std::string value(const std::string& key) { return config().get(key, "<none>"); }

    platform::RecordingPrompts prompts;
};

}  // namespace testsupport
