// The work role served inside the test process over socket pairs, for options a peer's
// command line does not carry (a clock of the test's own). Its data folder is a peer's,
// initialised by starting that peer once and stopping it.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "peers.h"
#include "raw_client.h"
#include "server/net/admission.h"
#include "server/work/work_server.h"

namespace servertest {

class InProcessWork {
  public:
    // options.data and options.database are taken from the (stopped) peer.
    InProcessWork(qztest::Peer& stopped, qzserver::WorkOptions options)
        : admission_(options.connections) {
        options.data = stopped.data();
        options.database = stopped.database();
        service_ = std::make_unique<qzserver::WorkService>(options);
    }
    ~InProcessWork() {
        {
            std::lock_guard lock(mutex_);
            for (auto& s : served_) ::shutdown(s.fd, SHUT_RDWR);
        }
        for (auto& s : served_) s.thread.join();
        for (auto& s : served_) ::close(s.fd);
    }
    InProcessWork(const InProcessWork&) = delete;
    InProcessWork& operator=(const InProcessWork&) = delete;

    // A client connection that the server sees coming from ip, handshake done.
    std::unique_ptr<RawClient> connect(const std::string& ip = "127.0.0.1") {
        int fd[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0)
            throw std::runtime_error("socketpair failed");
        timeval tv{20, 0};
        ::setsockopt(fd[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::shared_ptr<qzserver::Admission::Ticket> ticket = admission_.admit(ip);
        if (!ticket) throw std::runtime_error("not admitted");
        std::lock_guard lock(mutex_);
        auto& s = served_.emplace_back();
        s.fd = fd[1];
        s.thread = std::thread([this, ticket, server = fd[1]] {
            service_->serve(server, *ticket);
            ::shutdown(server, SHUT_RDWR);
        });
        auto client = std::make_unique<RawClient>(fd[0]);
        if (!client->handshake()) throw std::runtime_error("no handshake");
        return client;
    }

  private:
    struct Served {
        int fd = -1;
        std::thread thread;
    };
    qzserver::Admission admission_;
    std::unique_ptr<qzserver::WorkService> service_;
    std::mutex mutex_;
    std::list<Served> served_;
};

}  // namespace servertest
