/*
 * Accepts TCP connections and gives each its own thread until SIGTERM or SIGINT arrives. run waits
 * on the listening socket and a signal descriptor together, records each accepted socket in open_
 * and starts serve, which calls the handler and then closes the socket. On a stop, run shuts the
 * open sockets down, waits for open_ to empty and joins the threads. mutex_ guards open_, which
 * run and the workers share.
 */
#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "server/log.h"

namespace qzserver {

Listener::Listener(const std::string& host, uint16_t port, int max_connections)
    : host_(host), max_connections_(max_connections) {
    // A signalfd delivers only signals that are blocked. Threads inherit the mask, so the listener
    // must be built before other threads start, or one of them could take the signal.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
    if (signal_fd_ < 0) throw std::runtime_error("signalfd failed");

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
        ::listen(listen_fd_, 512) != 0) {
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                                 std::strerror(errno));
    }
    // Port 0 lets the system choose, so the real port is read back from the socket.
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

Listener::~Listener() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (signal_fd_ >= 0) ::close(signal_fd_);
}

size_t Listener::connections() {
    std::lock_guard lock(mutex_);
    return open_.size();
}

void Listener::join_finished(bool all) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        // Joining must come before erasing: destroying a std::thread that is still joinable ends
        // the process.
        if (all || (*it)->done.load()) {
            (*it)->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void Listener::serve(int socket, std::string ip, const Handler& handler, Worker& self) {
    // An exception that left the thread function would end the whole process.
    try {
        handler(socket, ip);
    } catch (const std::exception& e) {
        log_line("connection from " + ip + " ended: " + e.what());
    } catch (...) {
        log_line("connection from " + ip + " ended");
    }
    // Erasing and closing share one lock because the system may reuse the number at once; a later
    // erase could drop a new connection's entry. The handler must leave the closing to this
    // function.
    std::lock_guard lock(mutex_);
    open_.erase(socket);
    ::close(socket);
    self.done = true;
    if (open_.empty()) all_done_.notify_all();
}

void Listener::run(const Handler& handler) {
    while (true) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard lock(mutex_);
            // With a limit of 2 and two sockets open, a third connection is accepted and closed at
            // once.
            if (open_.size() >= static_cast<size_t>(max_connections_)) {
                ::close(fd);
                continue;
            }
            open_.insert(fd);
        }
        join_finished(false);
        try {
            auto worker = std::make_unique<Worker>();
            // The handler is passed by reference, which holds because run joins every worker
            // before it returns. The Worker stays at its heap address when the pointer moves into
            // workers_.
            worker->thread = std::thread(&Listener::serve, this, fd, std::string(ip),
                                         std::cref(handler), std::ref(*worker));
            workers_.push_back(std::move(worker));
        } catch (const std::system_error&) {
            std::lock_guard lock(mutex_);
            open_.erase(fd);
            ::close(fd);
        }
    }
    {
        std::unique_lock lock(mutex_);
        // Shutdown wakes handlers blocked on their sockets but leaves the descriptors for serve to
        // close. The wait releases the lock so that serve can do so.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        all_done_.wait(lock, [&] { return open_.empty(); });
    }
    join_finished(true);
}

void announce(const std::string& host, uint16_t port) {
    // Flushed because output to a pipe is buffered, and a process waiting for this line would not
    // see it.
    std::printf("listening %s:%u\n", host.c_str(), static_cast<unsigned>(port));
    std::fflush(stdout);
}

}  // namespace qzserver
