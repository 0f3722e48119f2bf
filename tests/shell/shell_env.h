// Around the shell in tests: the program folder with the transfer slots installed too, a
// message target that can be waited on and a clock that moves only by its sleeps.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/messages.h"
#include "platform/prompts.h"
#include "platform/text.h"
#include "program_folder_env.h"
#include "transfer/services.h"
#include "waiting_target.h"

namespace shelltest {

class ShellEnv : public testsupport::ProgramFolderEnv {
  protected:
    void SetUp() override {
        ProgramFolderEnv::SetUp();
        transfer::install_services();
    }
};

using testsupport::WaitingTarget;

// Virtual seconds that advance only by the poller's own sleeps (each sleep waits a real
// millisecond, so a poller paced by it does not spin).
class VirtualClock : public platform::Clock {
  public:
    int64_t now_ms() override { return ms_.load(); }
    void sleep_ms(int ms) override {
        sleeps_++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ms_ += ms;
    }
    bool wait_readable(int, int ms) override { return sleep_ms(ms), false; }
    std::atomic<int64_t> ms_{1'700'000'000'000};
    std::atomic<int> sleeps_{0};
};

using testsupport::stored_form;

// Runs SQL on a peer's database file beside the running server.
inline void run_sql(const std::filesystem::path& db_file, const std::string& sql,
                    const std::string& blob = {}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    if (!blob.empty())
        sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

}  // namespace shelltest
