/*
 * Checks the configuration store against a real conf.ini in a temporary folder, then the
 * process-wide current store. The tests write the file or set keys, and often open a second store
 * on the same folder to see what reached the disk. Keys written as section@name belong to
 * conf.ini, while others stay out of it. The tests that install a current store set it back to
 * null at the end, since it outlives a single test.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/text.h"
#include "temp_folder_env.h"
#include "wsclient/config_store.h"

using wsclient::ConfigStore;

namespace {

class ConfigStoreTest : public testsupport::TempFolderEnv {
  protected:
    // The stream is a temporary, so the file is flushed and closed by the end of the statement,
    // before a store opens it.
    void write_ini(const std::string& text) { std::ofstream(dir + "/conf.ini") << text; }
    std::string read_ini() {
        std::ifstream in(dir + "/conf.ini");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

}  // namespace

TEST_F(ConfigStoreTest, LoadsLocalKeysAndProgramPaths) {
    write_ini("[ServerInfo]\nip=10.1.2.3\nport=13001\ndiv=\n");
    ConfigStore store(dir);
    EXPECT_EQ(store.get("ServerInfo@ip"), "10.1.2.3");
    EXPECT_EQ(store.get("ServerInfo@div"), std::nullopt);  // empty values are not loaded
    EXPECT_EQ(store.get("apppath"), dir + "/");
    EXPECT_FALSE(store.get("appname").value_or("").empty());
    EXPECT_FALSE(store.local_saved());
    // The file has no sernum, so the caller's fallback comes back.
    EXPECT_EQ(store.get("ServerInfo@sernum", "0"), "0");
}

TEST_F(ConfigStoreTest, SaveKeepsHandEditsAndWritesOnlyWellFormedLocalKeys) {
    write_ini("; edited by hand\n[Other]\nkeep=me\n\n[ServerInfo]\nip=1.1.1.1\n");
    {
        ConfigStore store(dir);
        store.set("ServerInfo@ip", "2.2.2.2");
        store.set("Config@lastlogin", "u01");
        // None of the next four keys may reach the file: one lacks a name after the @, one lacks a
        // section before it, and two have no @ at all.
        store.set("Trailing@", "x");
        store.set("@Leading", "y");
        store.set("user_id", "5");
        store.set("u01Config#left", "7");
        bool hook_ran = false;
        store.set_server_saver([&](ConfigStore&) { hook_ran = true; });
        store.save();
        EXPECT_TRUE(hook_ran);
        EXPECT_TRUE(store.local_saved());
        EXPECT_EQ(store.get("Trailing@"), "x");  // still in memory
    }
    std::string ini = read_ini();
    // The whole file is compared: the comment, the foreign section and the blank line survive, ip
    // changes in place and the new section goes at the end.
    EXPECT_EQ(ini,
              "; edited by hand\n[Other]\nkeep=me\n\n[ServerInfo]\nip=2.2.2.2\n"
              "[Config]\nlastlogin=u01\n");
}

TEST_F(ConfigStoreTest, DestructionWritesWhatChanged) {
    {
        // No save is called; leaving the block destroys the store, and that alone must write the
        // key.
        ConfigStore store(dir);
        store.set("Config@tooltip", "0");
    }
    EXPECT_EQ(ConfigStore(dir).get("Config@tooltip"), "0");
}

TEST_F(ConfigStoreTest, GetIntReadsLeadingDigits) {
    ConfigStore store(dir);
    // The fallback 77 is for absent keys only: an empty or non-numeric value gives 0, and one too
    // large for the type stops at INT32_MAX.
    const std::pair<const char*, int> cases[] = {
        {"12ab", 12}, {"ab", 0}, {"", 0}, {"-3", -3}, {" 42", 42}, {"99999999999", INT32_MAX},
    };
    for (auto [text, want] : cases) {
        store.set("k", text);
        EXPECT_EQ(store.get_int("k", 77), want) << text;
    }
    EXPECT_EQ(store.get_int("absent", 77), 77);
}

TEST_F(ConfigStoreTest, GbkValueSurvivesRoundTripByteForByte) {
    std::string name = platform::gbk("财政厅");
    {
        ConfigStore store(dir);
        store.set("ServerInfo@divname", name);
        store.save_local();
    }
    EXPECT_EQ(ConfigStore(dir).get("ServerInfo@divname"), name);
}

TEST_F(ConfigStoreTest, FrameBufferSizeFromTheServerIsBoundedBeforeUse) {
    wsclient::set_current_config(nullptr);
    EXPECT_EQ(wsclient::max_trans_bytes(), 4096);
    wsclient::set_current_config(std::make_unique<ConfigStore>(dir));
    EXPECT_EQ(wsclient::max_trans_bytes(), 4096);
    // Zero, negative and non-numeric values give the default 4096; other values are held between
    // 1024 and 1048576, so 10 becomes 1024 and 4194304 becomes 1048576.
    const std::pair<const char*, int32_t> cases[] = {
        {"8192", 8192},       {"0", 4096},          {"-5", 4096},
        {"x", 4096},          {"10", 1024},         {"512", 1024},
        {"1048576", 1048576}, {"4194304", 1048576}, {"99999999999", 1048576},
    };
    for (auto [text, want] : cases) {
        wsclient::current_config()->set("maxtransbyte", text);
        EXPECT_EQ(wsclient::max_trans_bytes(), want) << text;
    }
    wsclient::set_current_config(nullptr);
}

TEST_F(ConfigStoreTest, TheCurrentStoreIsNotReplacedWhileAThreadWritesToIt) {
    // Without a current store the callback must not run, and the call reports false.
    EXPECT_FALSE(wsclient::with_current_config([](ConfigStore&) { FAIL(); }));
    wsclient::set_current_config(std::make_unique<ConfigStore>(dir));
    std::promise<void> entered;
    std::atomic<bool> done{false};
    std::thread late([&] {
        wsclient::with_current_config([&](ConfigStore& c) {
            entered.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            c.set("groupserver_port", "13100");
            done = true;
        });
    });
    // Waits until the callback is inside the store; otherwise the store could be gone before the
    // thread got to it.
    entered.get_future().wait();
    wsclient::set_current_config(nullptr);  // the program ends
    // Checked before join(), since after it the flag would be set in any case. Only a replacement
    // that waited out the callback's 100 ms sleep finds it true here.
    EXPECT_TRUE(done);
    late.join();
}
