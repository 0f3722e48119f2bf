// Who may hold how many connections: a cap on all of them, a cap per client address, and a
// tighter cap per address on connections that have not yet proven who they are (logged in,
// attached, granted an access), so that one address cannot take the slots everybody needs.
// At the cap on all, a new connection ends the oldest one that has proven nothing yet:
// silent connections from many addresses cannot keep a fresh client out.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/net/byte_budget.h"

namespace qzserver {

struct ConnectionLimits {
    size_t total = 16384;
    size_t per_address = 2048;
    // A role whose connections never prove anything leaves it at per_address.
    size_t unproven_per_address = 2048;
    // What the connections of one address may hold buffered of their requests.
    size_t buffered_per_address = size_t{64} << 20;
    // How long a frame may take from its first byte (see FrameTime in wire.h).
    std::chrono::milliseconds frame_time{30'000};

    // The limits of a role whose connections prove themselves (log in, register).
    static ConnectionLimits proving() {
        ConnectionLimits l;
        l.unproven_per_address = 64;
        return l;
    }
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
        Ticket(Admission& a, std::string ip, std::shared_ptr<Address> address, int socket)
            : admission_(a), ip_(std::move(ip)), address_(std::move(address)), socket_(socket) {}
        Admission& admission_;
        std::string ip_;
        std::shared_ptr<Address> address_;
        int socket_;
        bool proven_ = false;
        bool ending_ = false;                   // ended to make room
        std::list<Ticket*>::iterator in_line_;  // among the unproven, while not proven
    };

    explicit Admission(const ConnectionLimits& limits) : limits_(limits) {}
    // A ticket for a new connection from ip, or none when a limit is reached. With its
    // socket, the connection may be ended (shut down) to make room while it proves nothing.
    std::unique_ptr<Ticket> admit(const std::string& ip, int socket = -1);
    size_t open();
    const ConnectionLimits& limits() const { return limits_; }

  private:
    void release(Ticket& t);

    const ConnectionLimits limits_;
    std::mutex mutex_;
    size_t open_ = 0;
    size_t ending_ = 0;
    std::map<std::string, std::shared_ptr<Address>> addresses_;
    std::list<Ticket*> unproven_;  // oldest first; those with a socket that may be ended
};

}  // namespace qzserver
