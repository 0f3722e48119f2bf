#include "server/work/max_trans_setting.h"

#include "wsclient/frame.h"

namespace qzserver {

uint32_t MaxTransSetting::recent() {
    auto fresh_after = (now_() - period_).time_since_epoch().count();
    if (read_at_.load(std::memory_order_acquire) > fresh_after)
        return value_.load(std::memory_order_relaxed);
    std::lock_guard lock(reading_);
    // Another request may have read it while this one waited.
    if (read_at_.load(std::memory_order_acquire) > fresh_after)
        return value_.load(std::memory_order_relaxed);
    return read();
}

uint32_t MaxTransSetting::current() {
    std::lock_guard lock(reading_);
    return read();
}

uint32_t MaxTransSetting::read() {
    auto at = now_().time_since_epoch().count();
    // Read beside the clients' statements: a login or poll never waits behind them.
    auto rows = db_.read("select cast(v as integer) from sys_config where k = 'maxtransbyte'");
    auto value =
        static_cast<uint32_t>(wsclient::max_trans_of(rows.empty() ? 0 : int_of(rows[0][0])));
    value_.store(value, std::memory_order_relaxed);
    read_at_.store(at, std::memory_order_release);
    return value;
}

}  // namespace qzserver
