#include "server/net/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "server/net/log.h"

namespace qzserver {

namespace {

// Descriptors this process has open now.
size_t descriptors_open() {
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n > 0 ? n - 1 : 0;  // less the one that reads the folder
}

// Beyond the connections: what the server holds open already (its stores and logs), the
// listener's own three, and room for what it opens while serving: a stored file being sent
// or received, a call to another server, a store connection opened later.
constexpr size_t descriptors_in_service = 256;

ConnectionLimits within_descriptors(ConnectionLimits limits) {
    const size_t limit = raise_descriptor_limit();
    const size_t kept = descriptors_open() + 3 + descriptors_in_service;
    limits.total = std::min(limits.total, limit > kept + 1 ? limit - kept : 1);
    return limits;
}

// How long the accept loop rests when out of descriptors and no connection closes meanwhile
// (descriptors may also come back from a finished file or call).
constexpr int out_of_descriptors_rest_ms = 1000;

}  // namespace

size_t raise_descriptor_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
    if (r.rlim_cur < r.rlim_max) {
        rlimit raised = r;
        raised.rlim_cur = r.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    return r.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(r.rlim_cur);
}

Listener::Listener(const std::string& host, uint16_t port, const ConnectionLimits& limits)
    : host_(host), admission_(within_descriptors(limits)) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
    if (signal_fd_ < 0) throw std::runtime_error("signalfd failed");
    closed_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (closed_fd_ < 0) throw std::runtime_error("eventfd failed");

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("bad host " + host);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4096) != 0) {
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                                 std::strerror(errno));
    }
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

Listener::~Listener() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (closed_fd_ >= 0) ::close(closed_fd_);
}

size_t Listener::connections() {
    std::lock_guard lock(mutex_);
    return open_.size();
}

void Listener::join_finished(bool all) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (all || (*it)->done.load()) {
            (*it)->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void Listener::serve(int socket, std::unique_ptr<Admission::Ticket> ticket,
                     const TicketHandler& handler, Worker& self) {
    const std::string ip = ticket->ip();
    try {
        handler(socket, *ticket);
    } catch (const std::exception& e) {
        log_line("connection from " + ip + " ended: " + e.what());
    } catch (...) {
        log_line("connection from " + ip + " ended");
    }
    ticket.reset();
    std::lock_guard lock(mutex_);
    open_.erase(socket);
    ::close(socket);
    uint64_t one = 1;
    if (::write(closed_fd_, &one, sizeof one) < 0) {
        // The counter is full only if nobody reads it; the accept loop then wakes anyway.
    }
    self.done = true;
    if (open_.empty()) all_done_.notify_all();
}

bool Listener::accept_one(const TicketHandler& handler) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        // Out of descriptors or memory the queued connection stays queued; anything else was
        // that connection's own failure.
        return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
    }
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    auto ticket = admission_.admit(ip, fd);
    if (!ticket) {
        ::close(fd);
        return true;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        std::lock_guard lock(mutex_);
        open_.insert(fd);
    }
    join_finished(false);
    try {
        auto worker = std::make_unique<Worker>();
        worker->thread = std::thread(&Listener::serve, this, fd, std::move(ticket),
                                     std::cref(handler), std::ref(*worker));
        workers_.push_back(std::move(worker));
    } catch (const std::system_error&) {
        std::lock_guard lock(mutex_);
        open_.erase(fd);
        ::close(fd);
    }
    return true;
}

void Listener::run(const Handler& handler) {
    run(TicketHandler(
        [&handler](int socket, Admission::Ticket& ticket) { handler(socket, ticket.ip()); }));
}

void Listener::run(const TicketHandler& handler) {
    bool resting = false;  // out of descriptors: wait for one to come back
    while (true) {
        pollfd p[3] = {{signal_fd_, POLLIN, 0}, {closed_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        int n = ::poll(p, resting ? 2 : 3, resting ? out_of_descriptors_rest_ms : -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents) break;
        if (p[1].revents) {
            uint64_t count;
            if (::read(closed_fd_, &count, sizeof count) < 0) {
                // Nothing to drain: another wake-up took it.
            }
            resting = false;
            continue;
        }
        if (resting) {
            resting = false;  // rested long enough; try again
            continue;
        }
        if (p[2].revents & POLLIN) resting = !accept_one(handler);
    }
    {
        std::unique_lock lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        all_done_.wait(lock, [&] { return open_.empty(); });
    }
    join_finished(true);
}

void announce(const std::string& host, uint16_t port) {
    std::printf("listening %s:%u\n", host.c_str(), static_cast<unsigned>(port));
    std::fflush(stdout);
}

}  // namespace qzserver
