// Password guessing is slowed and then stopped: failed logins are counted per user and per
// client address. Past a few free failures each further try has to wait a delay that
// doubles with every failure; past many, the user or the address is locked out for a while.
// A try that comes too early is refused without looking at the password, so waiting cannot
// be skipped by sending many tries at once. A correct login after the wait clears the count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qzserver {

struct LoginLimits {
    using Clock = std::chrono::steady_clock;
    int user_free = 3;      // failures of one user before the first delay
    int address_free = 10;  // of one address (many users may sit behind one)
    std::chrono::seconds first_delay{1};
    std::chrono::seconds longest_delay{60};
    int user_lock_after = 20;
    int address_lock_after = 100;
    std::chrono::seconds lock_time{900};
    // Failures this old are forgotten, unless a lock-out still runs.
    std::chrono::seconds forget{3600};
    // Users and addresses remembered at most; the harmless ones go first.
    size_t max_entries = 100000;
    // The time source; empty: the steady clock.
    std::function<Clock::time_point()> clock;
};

class LoginGuard {
  public:
    using Clock = LoginLimits::Clock;

    // Why a login is refused before its password is checked, or why the failure it just
    // had makes the next one wait. text is GBK, for the person logging in.
    struct Wait {
        std::string text;
        int64_t seconds = 0;
        bool locked = false;
    };

    // One login being checked. Tell it how the check went; one that is dropped unanswered
    // (the store failed) counts as nothing.
    class Attempt {
      public:
        Attempt(Attempt&& o) noexcept;
        Attempt& operator=(Attempt&&) = delete;
        ~Attempt();
        // The password was wrong: the wait it causes, if any.
        std::optional<Wait> failed();
        void succeeded();

      private:
        friend class LoginGuard;
        Attempt(LoginGuard* g, std::string user, std::string ip)
            : guard_(g), user_(std::move(user)), ip_(std::move(ip)) {}
        LoginGuard* guard_;
        std::string user_, ip_;
    };

    explicit LoginGuard(LoginLimits limits = {});

    // An attempt for user (division and code) from ip, or the wait that refuses it now.
    // Either one or the other.
    struct Admission {
        std::optional<Attempt> attempt;
        std::optional<Wait> wait;
    };
    Admission admit(const std::string& division, const std::string& user_code,
                    const std::string& ip);

    size_t remembered();

  private:
    struct Entry {
        int failures = 0;
        int pending = 0;  // attempts being checked now
        Clock::time_point last{};
        Clock::time_point until{};  // no try before this
    };
    enum class Outcome { none, failed, succeeded };

    Clock::time_point now() const;
    std::optional<Wait> waiting(const Entry& e, int free, bool address, Clock::time_point t) const;
    void update(Entry& e, int free, int lock_after, Clock::time_point t);
    std::optional<Wait> finish(const std::string& user, const std::string& ip, Outcome outcome);
    void forget_some(Clock::time_point t);

    const LoginLimits limits_;
    std::mutex mutex_;
    std::map<std::string, Entry> users_;
    std::map<std::string, Entry> addresses_;
};

}  // namespace qzserver
