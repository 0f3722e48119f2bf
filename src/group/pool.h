// Pooled TCP connections to the group server, shared by every group request.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "platform/clock.h"
#include "platform/stop_scope.h"
#include "qzrt/security.h"
#include "qzrt/threads.h"

namespace group {

// Opens a connection to the configured group server and sends the greeting as its first
// packet; returns the socket.
int connect_group_server();

struct PooledConnection {
    PooledConnection(int socket, int64_t now, std::unique_ptr<qzrt::ICipher> server,
                     std::unique_ptr<qzrt::ICipher> client);
    ~PooledConnection();  // shuts the socket down and closes it
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;

    int socket;
    int64_t last_used;  // seconds
    std::unique_ptr<qzrt::ICipher> server_key;
    std::unique_ptr<qzrt::ICipher> client_key;
};

class ConnectionPool {
  public:
    using Connector = std::function<int()>;
    static constexpr int max_connections = 5;
    static constexpr int idle_limit = 5;  // seconds

    explicit ConnectionPool(platform::Clock& clock = platform::system_clock(),
                            Connector connect = connect_group_server);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // A connection lent to the caller until release; opens one when fewer than five exist,
    // otherwise waits. Throws when opening fails or a key is missing.
    PooledConnection* acquire();
    // A broken connection (its exchange failed part-way) is closed instead of kept: a late
    // reply left in it would otherwise answer the next request.
    void release(PooledConnection* c, bool broken = false);
    // Waits until every lent connection is back, then closes all of them.
    void close_all();
    // Closes connections idle for more than idle_limit seconds.
    void evict_idle();

    std::size_t idle_count();
    std::size_t busy_count();
    // Callers inside acquire waiting for a connection to come back.
    std::size_t waiting_count();

  private:
    class RefPoolThread;

    platform::Clock& clock_;
    Connector connect_;
    qzrt::mutex lock_;
    qzrt::condition available_;
    std::list<std::unique_ptr<PooledConnection>> idle_;
    std::list<std::unique_ptr<PooledConnection>> busy_;
    std::size_t waiting_ = 0;
    std::unique_ptr<RefPoolThread> thread_;
};

// Holds one lent connection and gives it back on every exit path; unless done() was called,
// the exchange counts as failed and the connection is closed. While it is lent, a stop of
// the calling thread's stop scope shuts its socket down, so a reply being waited for ends at
// once; such a connection is closed too.
class Lease {
  public:
    explicit Lease(ConnectionPool& pool);
    ~Lease();
    void done() { done_ = true; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PooledConnection& operator*() const { return *c_; }
    PooledConnection* operator->() const { return c_; }

  private:
    ConnectionPool& pool_;
    PooledConnection* c_;
    bool done_ = false;
    std::optional<platform::OnStop> stop_;
};

// The process's pool, made on first use.
ConnectionPool& pool();
// Ends the process's pool (the exit sequence); a later pool() makes a new one.
void destroy_pool();
// Whether the process's pool exists now.
bool pool_exists();

}  // namespace group
