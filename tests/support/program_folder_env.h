// Around the client in tests: a program folder of its own (conf.ini, the key file, the user's
// settings below it), the core's service table, and prompts that record instead of showing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/prompts.h"
#include "wsclient/config_store.h"
#include "wsclient/crypto.h"
#include "wsclient/query.h"
#include "wsclient/services.h"
#include "wsclient/session.h"

namespace testsupport {

class ProgramFolderEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qzapp.XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir = tmpl;
        ::setenv("QZ_APPDIR", dir.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        wsclient::set_current_config(std::make_unique<wsclient::ConfigStore>(dir));
        wsclient::install_services();
        platform::install_prompts(&prompts);
    }
    void TearDown() override {
        wsclient::end_session_connection();
        wsclient::set_current_config(nullptr);
        wsclient::reset_query_tables();
        platform::install_prompts(nullptr);
        std::filesystem::remove_all(dir);
    }
    wsclient::ConfigStore& config() { return *wsclient::current_config(); }
    std::string value(const std::string& key) { return config().get(key, "<none>"); }

    std::string dir;
    platform::RecordingPrompts prompts;
};

// A password as the configuration stores it.
inline std::string stored_form(const std::string& password) {
    return wsclient::stored_password_form(password);
}

}  // namespace testsupport
