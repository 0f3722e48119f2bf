/*
 * Keeps a small set of greeted TCP connections and lends each to one request at a time. They sit
 * in an idle or a busy list under one lock; acquire moves one to busy, and release moves it back
 * or destroys it. A background thread closes those left idle too long. Lease pairs the two calls
 * for its holder, and the process-wide pool is created on demand.
 */
#include "group/pool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

#include "group/keys.h"
#include "qzrt/dynamic.h"
#include "qzrt/errors.h"
#include "qzrt/sockets.h"
#include "qzrt/streams.h"
#include "wsclient/config_store.h"

namespace group {

int connect_group_server() {
    auto* config = wsclient::current_config();
    std::string ip = config ? config->get("groupserver_ip", "") : std::string();
    std::string port_text = config ? config->get("groupserver_port", "") : std::string();
    auto port = qzrt::convert<std::uint16_t>(port_text);
    qzrt::CTcpClientSock sock;
    sock.timed_connect(ip.c_str(), port, 5);
    sock.setrecvtimeo(10000);
    qzrt::COutSockStreamBuf out(sock.handle(), 8192);
    qzrt::IStreamWriter w(&out);
    w.write_int(greeting());
    // Flushed before detach, since the caller gets the bare descriptor and anything still buffered
    // would not go with it.
    w.flush();
    return sock.detach();
}

PooledConnection::PooledConnection(int s, int64_t now, std::unique_ptr<qzrt::ICipher> server,
                                   std::unique_ptr<qzrt::ICipher> client)
    : socket(s), last_used(now), server_key(std::move(server)), client_key(std::move(client)) {}

PooledConnection::~PooledConnection() {
    if (socket > 0) {
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
    }
}

class ConnectionPool::RefPoolThread : public qzrt::IThread {
  public:
    explicit RefPoolThread(ConnectionPool& pool) : IThread("CRefPoolTh", false), pool_(pool) {}
    // Called while the derived object is still whole, because run() is its override and reads
    // pool_.
    ~RefPoolThread() override { stop(); }

  protected:
    void run() override {
        while (!stopping()) {
            pool_.evict_idle();
            // One second, in steps short enough that a stop is not held up.
            for (int i = 0; i < 10 && !stopping(); ++i) pool_.clock_.sleep_ms(100);
        }
    }

  private:
    ConnectionPool& pool_;
};

ConnectionPool::ConnectionPool(platform::Clock& clock, Connector connect)
    : clock_(clock), connect_(std::move(connect)) {
    thread_ = std::make_unique<RefPoolThread>(*this);
    thread_->start();
}

ConnectionPool::~ConnectionPool() {
    thread_.reset();
    close_all();
}

PooledConnection* ConnectionPool::acquire() {
    qzrt::unique_lock guard(lock_);
    auto open_if_room = [&] {
        // With idle_ empty, busy_ alone is the total: at 4 a fifth is opened, at 5 the caller has
        // to wait. The lock stays held through connect_, so the count cannot change in between.
        if (!idle_.empty() || busy_.size() >= static_cast<std::size_t>(max_connections)) return;
        // A request made before both keys exist must not reach the wire.
        auto server = copy_server_key();
        auto client = copy_client_key();
        if (!server || !client) throw std::runtime_error("ConnectionPool.acquire: no key");
        int socket = connect_();
        idle_.push_back(std::make_unique<PooledConnection>(socket, clock_.now_seconds(),
                                                           std::move(server), std::move(client)));
    };
    open_if_room();
    if (idle_.empty()) {
        // Signals do not add up: two releases before the first waiter woke leave one. So a
        // waiter passes it on however its wait ends (a failed open included) while something
        // is left for the next one.
        struct pass_on {
            ConnectionPool& p;
            ~pass_on() {
                --p.waiting_;
                if (!p.idle_.empty() || p.busy_.size() < static_cast<std::size_t>(max_connections))
                    p.available_.notify();
            }
        } hand_over{*this};
        ++waiting_;
        // A wake-up is only a hint: another caller may have taken the connection first, so the
        // state is tested again.
        while (idle_.empty()) {
            available_.wait(guard);
            open_if_room();  // a broken connection was dropped and left room
        }
        busy_.splice(busy_.end(), idle_, idle_.begin());
    } else {
        // release appends, so the front is the connection idle longest; splice moves the node
        // without changing the object's address.
        busy_.splice(busy_.end(), idle_, idle_.begin());
    }
    return busy_.back().get();
}

void ConnectionPool::release(PooledConnection* c, bool broken) {
    if (!c) return;
    qzrt::unique_lock guard(lock_);
    auto it = std::find_if(busy_.begin(), busy_.end(), [&](auto& p) { return p.get() == c; });
    if (it == busy_.end()) {
        delete c;
        return;
    }
    if (broken) {
        busy_.erase(it);
        available_.notify();  // a waiter may now open a new one
        return;
    }
    // Idle time counts from the return, not from the lending.
    c->last_used = clock_.now_seconds();
    idle_.splice(idle_.end(), busy_, it);
    available_.notify();
}

// busy_count drops the lock between checks, which lets release get in. A thread that still holds a
// Lease must not call this, or it waits for itself.
void ConnectionPool::close_all() {
    while (busy_count() > 0) clock_.sleep_ms(100);
    qzrt::unique_lock guard(lock_);
    idle_.clear();
}

void ConnectionPool::evict_idle() {
    qzrt::unique_lock guard(lock_);
    int64_t now = clock_.now_seconds();
    // A connection released at second 100 stays at 105 (5 > 5 is false) and is closed at 106.
    idle_.remove_if([&](auto& c) { return now - c->last_used > idle_limit; });
}

std::size_t ConnectionPool::idle_count() {
    qzrt::unique_lock guard(lock_);
    return idle_.size();
}

std::size_t ConnectionPool::busy_count() {
    qzrt::unique_lock guard(lock_);
    return busy_.size();
}

std::size_t ConnectionPool::waiting_count() {
    qzrt::unique_lock guard(lock_);
    return waiting_;
}

Lease::Lease(ConnectionPool& pool) : pool_(pool), c_(pool.acquire()) {
    // Shutdown ends a blocked read but keeps the descriptor open, so its number cannot be reused
    // before the connection is destroyed.
    stop_.emplace([socket = c_->socket] { ::shutdown(socket, SHUT_RDWR); });
}

Lease::~Lease() {
    // Forgotten before the connection goes back: a later stop must not reach its next user.
    stop_.reset();
    // A stop closes the connection even after done(), as its socket may already be shut down.
    pool_.release(c_, !done_ || platform::stop_requested());
}

namespace {
std::mutex pool_lock;
std::unique_ptr<ConnectionPool>& pool_slot() {
    static std::unique_ptr<ConnectionPool> p;
    return p;
}
}  // namespace

ConnectionPool& pool() {
    std::lock_guard lock(pool_lock);
    auto& p = pool_slot();
    if (!p) p = std::make_unique<ConnectionPool>();
    return *p;
}

// p outlives the inner block, so the pool's destructor, which may wait for lent connections, runs
// without pool_lock held.
void destroy_pool() {
    std::unique_ptr<ConnectionPool> p;
    {
        std::lock_guard lock(pool_lock);
        p = std::move(pool_slot());
    }
}

bool pool_exists() {
    std::lock_guard lock(pool_lock);
    return pool_slot() != nullptr;
}

}  // namespace group
