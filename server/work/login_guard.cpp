/*
 * Decides whether a login may be tried now, from failure counts kept per user and per client
 * address. admit either refuses with a wait or hands out an Attempt and counts it as pending in
 * both entries. The Attempt reports to finish once, through failed, succeeded or its destructor,
 * and finish takes the pending count back. Both maps are only touched under mutex_, and entries
 * left with neither failures nor pending attempts are dropped.
 */
#include "server/work/login_guard.h"

#include <algorithm>
#include <utility>

#include "platform/text.h"

namespace qzserver {

namespace {

// A mark the text lacks is skipped, so a text without %n can be given any count.
std::string wait_text(const char* utf8, int64_t count, int64_t seconds) {
    std::string out = utf8;
    auto put = [&](const char* mark, int64_t v) {
        auto at = out.find(mark);
        if (at != std::string::npos) out.replace(at, 2, std::to_string(v));
    };
    put("%n", count);
    put("%s", seconds);
    return platform::gbk(out);
}

}  // namespace

LoginGuard::LoginGuard(LoginLimits limits) : limits_(std::move(limits)) {}

LoginGuard::Clock::time_point LoginGuard::now() const {
    return limits_.clock ? limits_.clock() : Clock::now();
}

size_t LoginGuard::remembered() {
    std::lock_guard lock(mutex_);
    return users_.size() + addresses_.size();
}

// With user_free 3 and no failures, three tries may run at once and a fourth is refused; after two
// failures only one may. An address is not limited this way until it has a failure.
std::optional<LoginGuard::Wait> LoginGuard::waiting(const Entry& e, int free, bool address,
                                                    Clock::time_point t) const {
    // Tries at once: a few while nothing failed, one at a time once delays apply.
    bool crowded = address ? e.failures > 0 && e.failures + e.pending >= free && e.pending > 0
                           : e.failures + e.pending >= free && e.pending > 0;
    if (t < e.until) {
        // Rounded up, so 200 ms left reads as 1 second, never 0.
        auto left = std::chrono::ceil<std::chrono::seconds>(e.until - t).count();
        bool locked =
            e.failures >= (address ? limits_.address_lock_after : limits_.user_lock_after);
        const char* text =
            locked ? (address ? "该地址登录失败次数过多 (%n 次)，已被暂时锁定，请 %s 秒后再试"
                              : "该用户登录失败次数过多 (%n 次)，已被暂时锁定，请 %s 秒后再试")
                   : (address ? "该地址已连续登录失败 %n 次，请 %s 秒后再试"
                              : "该用户已连续登录失败 %n 次，请 %s 秒后再试");
        return Wait{wait_text(text, e.failures, left), left, locked};
    }
    if (crowded) return Wait{wait_text("登录尝试过于频繁，请 %s 秒后再试", 0, 1), 1, false};
    return std::nullopt;
}

LoginGuard::Admission LoginGuard::admit(const std::string& division, const std::string& user_code,
                                        const std::string& ip) {
    std::lock_guard lock(mutex_);
    const auto t = now();
    // Has to run before the references below are taken, since it can erase entries that have
    // nothing pending.
    forget_some(t);
    std::string user = division + '\0' + user_code;
    Entry& u = users_[user];
    Entry& a = addresses_[ip];
    for (Entry* e : {&u, &a}) {
        if (e->pending == 0 && e->failures > 0 && t >= e->until && t - e->last >= limits_.forget)
            *e = Entry{};
    }
    auto wait = waiting(u, limits_.user_free, false, t);
    if (!wait) wait = waiting(a, limits_.address_free, true, t);
    if (wait) {
        // The lookups above may have created blank entries; removing them keeps refused tries from
        // filling the maps.
        if (u.failures == 0 && u.pending == 0) users_.erase(user);
        if (a.failures == 0 && a.pending == 0) addresses_.erase(ip);
        return {std::nullopt, std::move(wait)};
    }
    ++u.pending;
    ++a.pending;
    return {Attempt(this, std::move(user), ip), std::nullopt};
}

void LoginGuard::update(Entry& e, int free, int lock_after, Clock::time_point t) {
    ++e.failures;
    e.last = t;
    if (e.failures >= lock_after) {
        e.until = t + limits_.lock_time;
    } else if (e.failures > free) {
        // With the default limits a user's 4th failure gives 1 s, the 5th 2 s, the 9th 32 s, and
        // the 10th 64 s, cut to 60. The cap of 30 bounds the shift.
        int doublings = std::min(e.failures - free - 1, 30);
        auto delay = limits_.first_delay * (int64_t{1} << doublings);
        e.until = t + std::min<std::chrono::seconds>(delay, limits_.longest_delay);
    }
}

std::optional<LoginGuard::Wait> LoginGuard::finish(const std::string& user, const std::string& ip,
                                                   Outcome outcome) {
    std::lock_guard lock(mutex_);
    const auto t = now();
    auto u = users_.find(user);
    auto a = addresses_.find(ip);
    // An entry with a pending attempt is not erased here, in admit or in forget_some, so both
    // lookups find theirs.
    if (u == users_.end() || a == addresses_.end()) return std::nullopt;  // cannot happen
    --u->second.pending;
    --a->second.pending;
    std::optional<Wait> wait;
    if (outcome == Outcome::failed) {
        update(u->second, limits_.user_free, limits_.user_lock_after, t);
        update(a->second, limits_.address_free, limits_.address_lock_after, t);
        // What this failure makes the next try wait, for this login's own answer.
        Entry alone_u = u->second, alone_a = a->second;
        // Other tries still running would count as crowding; with pending zeroed only the delay
        // set by update remains.
        alone_u.pending = alone_a.pending = 0;
        wait = waiting(alone_u, limits_.user_free, false, t);
        if (!wait) wait = waiting(alone_a, limits_.address_free, true, t);
    } else if (outcome == Outcome::succeeded) {
        for (Entry* e : {&u->second, &a->second}) {
            // Attempts still running will each take one off this count in finish, so it has to
            // survive the reset.
            int pending = e->pending;
            *e = Entry{};
            e->pending = pending;
        }
    }
    if (u->second.failures == 0 && u->second.pending == 0) users_.erase(u);
    if (a->second.failures == 0 && a->second.pending == 0) addresses_.erase(a);
    return wait;
}

void LoginGuard::forget_some(Clock::time_point t) {
    auto over = [&] { return users_.size() + addresses_.size() > limits_.max_entries; };
    if (!over()) return;
    // First what is over anyway, then what delays nobody, then what delays nobody now.
    const std::function<bool(const Entry&)> rounds[] = {
        [&](const Entry& e) { return t >= e.until && t - e.last >= limits_.forget; },
        [&](const Entry& e) { return t >= e.until && e.failures <= limits_.user_free; },
        [&](const Entry& e) { return t >= e.until; },
    };
    // Each round goes through both maps before the total is checked. Entries with a pending
    // attempt or a delay still running stay in every round, so the total can remain above
    // max_entries.
    for (const auto& gone : rounds) {
        for (auto* m : {&users_, &addresses_})
            std::erase_if(
                *m, [&](const auto& kv) { return kv.second.pending == 0 && gone(kv.second); });
        if (!over()) return;
    }
}

LoginGuard::Attempt::Attempt(Attempt&& o) noexcept
    : guard_(o.guard_), user_(std::move(o.user_)), ip_(std::move(o.ip_)) {
    o.guard_ = nullptr;
}

LoginGuard::Attempt::~Attempt() {
    if (guard_) guard_->finish(user_, ip_, Outcome::none);
}

std::optional<LoginGuard::Wait> LoginGuard::Attempt::failed() {
    // With guard_ cleared first, neither the destructor nor a second call counts this attempt
    // again.
    auto g = std::exchange(guard_, nullptr);
    return g ? g->finish(user_, ip_, Outcome::failed) : std::nullopt;
}

void LoginGuard::Attempt::succeeded() {
    if (auto g = std::exchange(guard_, nullptr)) g->finish(user_, ip_, Outcome::succeeded);
}

}  // namespace qzserver
