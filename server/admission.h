// Who may hold how many connections: a cap on all of them, a cap per client address, and a
// tighter cap per address on connections that have not yet proven who they are (logged in,
// attached, granted an access), so that one address cannot take the slots everybody needs.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/byte_budget.h"

namespace qzserver {

struct ConnectionLimits {
    size_t total = 16384;
    size_t per_address = 2048;
    // A role whose connections never prove anything leaves it at per_address.
    size_t unproven_per_address = 2048;
    // What the connections of one address may hold buffered of their requests.
    size_t buffered_per_address = size_t{64} << 20;
};

class Admission {
    struct Address {
        explicit Address(size_t buffered) : buffered(buffered) {}
        size_t open = 0;
        size_t unproven = 0;
        ByteBudget buffered;
    };

  public:
    // One admitted connection; it gives its slot back when destroyed.
    class Ticket {
      public:
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        const std::string& ip() const { return ip_; }
        // The connection proved who it is: it leaves the unproven allowance. Idempotent.
        void proven();
        // The buffered bytes all connections of this address share.
        ByteBudget& buffered() { return address_->buffered; }

      private:
        friend class Admission;
        Ticket(Admission& a, std::string ip, std::shared_ptr<Address> address)
            : admission_(a), ip_(std::move(ip)), address_(std::move(address)) {}
        Admission& admission_;
        std::string ip_;
        std::shared_ptr<Address> address_;
        bool proven_ = false;
    };

    explicit Admission(const ConnectionLimits& limits) : limits_(limits) {}
    // A ticket for a new connection from ip, or none when a limit is reached.
    std::unique_ptr<Ticket> admit(const std::string& ip);
    size_t open();
    const ConnectionLimits& limits() const { return limits_; }

  private:
    void release(Ticket& t);

    const ConnectionLimits limits_;
    std::mutex mutex_;
    size_t open_ = 0;
    std::map<std::string, std::shared_ptr<Address>> addresses_;
};

}  // namespace qzserver
