// Accepts connections and serves each on a thread of its own, so that a slow or hostile
// client holds up nobody else. SIGTERM and SIGINT end the accept loop; open connections are
// then shut down and their threads awaited.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "server/net/admission.h"

namespace qzserver {

class Listener {
  public:
    using Handler = std::function<void(int socket, const std::string& peer_ip)>;
    // A handler that tells the admission when its connection proves who it is.
    using TicketHandler = std::function<void(int socket, Admission::Ticket& ticket)>;

    // Raises the descriptor limit as far as allowed, blocks SIGTERM and SIGINT in the calling
    // thread (and the threads it starts later), binds and listens. Throws std::runtime_error.
    Listener(const std::string& host, uint16_t port, const ConnectionLimits& limits = {});
    ~Listener();

    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }

    // Serves until a signal arrives; then closes every connection and waits for its thread.
    void run(const Handler& handler);
    void run(const TicketHandler& handler);

    // Open connections right now.
    size_t connections();

  private:
    // Connection threads are joined, never detached: a thread that is still unwinding
    // (thread-local state, the crypto library's per-thread data) when the process exits
    // would leave its resources behind.
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void serve(int socket, std::unique_ptr<Admission::Ticket> ticket, const TicketHandler& handler,
               Worker& self);
    void join_finished(bool all);
    // Takes the next connection off the queue; false when the process is out of descriptors.
    bool accept_one(const TicketHandler& handler);

    std::string host_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    int signal_fd_ = -1;
    int closed_fd_ = -1;  // an eventfd: a connection closed and gave its descriptor back
    Admission admission_;
    std::mutex mutex_;
    std::condition_variable all_done_;
    std::set<int> open_;
    std::list<std::unique_ptr<Worker>> workers_;  // touched by the accept loop only
};

// Raises the soft limit of open descriptors to the hard limit; returns the soft limit.
size_t raise_descriptor_limit();

// Prints "listening HOST:PORT" on standard output and flushes it.
void announce(const std::string& host, uint16_t port);

}  // namespace qzserver
