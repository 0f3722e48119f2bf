// Thin IPv4 socket classes; every failing call becomes an exception.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace qzrt {

// No host gives 0.0.0.0; a dotted literal is taken as it is; anything else is looked up and
// the first IPv4 answer is used. Safe to call from several threads at once.
void set_address(const char* host, std::uint16_t port, sockaddr_in& address);

class CSocket {
  public:
    explicit CSocket(int handle = -1) : handle_(handle) {}
    virtual ~CSocket();
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    int handle() const { return handle_; }
    void attach(int handle);
    void close();
    // Gives the socket up without closing it.
    int detach();
    bool is_open() const { return handle_ != -1; }

    void setBlock(bool blocking);
    void setrecvtimeo(int milliseconds);
    void set_keepalive();

  protected:
    int handle_;
};

class CTcpClientSock : public CSocket {
  public:
    using CSocket::CSocket;
    // A refused or failed attempt surfaces as timeout_error, like a silent peer; so does a
    // stop of the calling thread's stop scope (platform/stop_scope.h) while it waits.
    void timed_connect(const char* host, std::uint16_t port, int seconds);
};

class CUdpSock : public CSocket {
  public:
    // Creates a datagram socket when no handle is given.
    explicit CUdpSock(int handle = -1);
    void sendto(const sockaddr_in& address, const void* data, std::size_t length);
    // One datagram; timeout_error when the receive time-out expires.
    std::size_t recvfrom(void* buffer, std::size_t capacity, sockaddr_in* from = nullptr);
};

}  // namespace qzrt
