// What the client core expects around it: a configuration store in a folder of its own and
// prompts that record instead of showing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/prompts.h"
#include "wsclient/config_store.h"
#include "wsclient/session.h"

class ClientEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qzclient.XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir = tmpl;
        wsclient::set_current_config(std::make_unique<wsclient::ConfigStore>(dir));
        platform::install_prompts(&prompts);
    }
    void TearDown() override {
        wsclient::end_session_connection();
        wsclient::set_current_config(nullptr);
        platform::install_prompts(nullptr);
        std::filesystem::remove_all(dir);
    }
    wsclient::ConfigStore& config() { return *wsclient::current_config(); }
    std::string value(const std::string& key) { return config().get(key, "<none>"); }

    std::string dir;
    platform::RecordingPrompts prompts;
};
