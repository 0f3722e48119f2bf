// Around the shell in tests: the program folder with the transfer slots installed too, a
// message target that can be waited on and a clock that moves only by its sleeps.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/messages.h"
#include "platform/prompts.h"
#include "platform/text.h"
#include "program_folder_env.h"
#include "transfer/services.h"

namespace shelltest {

class ShellEnv : public testsupport::ProgramFolderEnv {
  protected:
    void SetUp() override {
        ProgramFolderEnv::SetUp();
        transfer::install_services();
    }
};

// Keeps what it receives and lets a test wait for a message.
class WaitingTarget : public platform::MessageTarget {
  public:
    struct Received {
        int msg;
        std::unique_ptr<platform::Payload> payload;
        intptr_t lparam;
        int stamp;
    };
    // Noted with every message (a clock's sleep count, say).
    std::function<int()> stamp = [] { return 0; };

    void post(int msg, std::unique_ptr<platform::Payload> p, intptr_t l) override {
        {
            std::lock_guard g(mutex_);
            received_.push_back({msg, std::move(p), l, stamp()});
        }
        cv_.notify_all();
    }
    intptr_t send(int msg, std::unique_ptr<platform::Payload> p, intptr_t l) override {
        post(msg, std::move(p), l);
        return 0;
    }
    // Waits (generously) until count messages numbered msg arrived.
    bool wait_for(int msg, size_t count = 1) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20),
                            [&] { return count_locked(msg) >= count; });
    }
    size_t count(int msg) {
        std::lock_guard g(mutex_);
        return count_locked(msg);
    }
    std::vector<int> numbers() {
        std::lock_guard g(mutex_);
        std::vector<int> out;
        for (auto& r : received_) out.push_back(r.msg);
        return out;
    }
    template <class T>
    const T* payload(size_t index) {
        std::lock_guard g(mutex_);
        if (index >= received_.size()) return nullptr;
        auto* p = dynamic_cast<platform::PayloadOf<T>*>(received_[index].payload.get());
        return p ? &p->value : nullptr;
    }
    int stamp_of(size_t index) {
        std::lock_guard g(mutex_);
        return index < received_.size() ? received_[index].stamp : -1;
    }
    intptr_t lparam(size_t index) {
        std::lock_guard g(mutex_);
        return index < received_.size() ? received_[index].lparam : -1;
    }

  private:
    size_t count_locked(int msg) {
        size_t n = 0;
        for (auto& r : received_) n += r.msg == msg;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> received_;
};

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
