// "maxtransbyte" of sys_config, the frame size of a session's replies, as a request reads it:
// from the store at most once a period, so that a busy server does not look it up before
// every request, and still a change is followed within the period.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

#include "server/net/peer_pool.h"
#include "server/store/database.h"

namespace qzserver {

class MaxTransSetting {
  public:
    static constexpr std::chrono::milliseconds default_period{1000};

    MaxTransSetting(Database& db, SteadyClock now,
                    std::chrono::milliseconds period = default_period)
        : db_(db), now_(std::move(now)), period_(period) {}

    // The value read at most a period ago. Throws DbError when the store had to be asked and
    // could not answer.
    uint32_t recent();
    // The value the store holds now, read now.
    uint32_t current();

  private:
    uint32_t read();  // with reading_ held

    Database& db_;
    SteadyClock now_;
    std::chrono::milliseconds period_;
    std::mutex reading_;
    std::atomic<uint32_t> value_{0};
    // Since the clock's epoch; the smallest value stands for never.
    std::atomic<std::chrono::steady_clock::rep> read_at_{
        std::numeric_limits<std::chrono::steady_clock::rep>::min()};
};

}  // namespace qzserver
