// Widget tests: offscreen windows, recording prompts, a program folder of their own.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/prompts.h"
#include "platform/text.h"
#include "wsclient/config_store.h"
#include "wsclient/crypto.h"
#include "wsclient/query.h"
#include "wsclient/services.h"
#include "wsclient/session.h"

namespace uitest {

class UiEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qzui.XXXXXX";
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

    template <class W = QWidget>
    static W* control(QWidget* window, int id) {
        return window->findChild<W*>(QString::number(id));
    }

    std::string dir;
    platform::RecordingPrompts prompts;
};

inline std::string stored_form(const std::string& password) {
    return wsclient::stored_password_form(password);
}

// Saves a picture of w for a person to look at.
inline void save_screenshot(QWidget* w, const char* name) {
    QDir().mkpath(QStringLiteral(QZ_SCREENSHOT_DIR));
    w->grab().save(QStringLiteral(QZ_SCREENSHOT_DIR "/") + QString::fromUtf8(name));
}

}  // namespace uitest
