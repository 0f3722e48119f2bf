// One TCP connection to a work server: its request lock, its key halves and the
// session-control exchanges that make it usable (login, attach, the two foreign accesses).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/stop_scope.h"

namespace wsclient {

using KeyHalf = std::array<uint8_t, 8>;

// Limits on waiting for a work server.
struct ConnectionTimeouts {
    int connect_ms = 10000;  // the TCP connect
    int reply_ms = 30000;    // each reply of the handshake and of session control
    // Each receive of the requests on an open connection: a server that stops answering
    // ends the request with application error 2 instead of holding its caller for good.
    // The polling thread sets its own, longer wait on the session connection.
    int request_ms = 60000;
};

// What new connections start with.
ConnectionTimeouts default_timeouts();
void set_default_timeouts(ConnectionTimeouts t);

// Connects a TCP socket to the dotted-decimal IPv4 address ip within timeout_ms.
// Returns the socket (blocking, no receive time-out), or -1 with nothing left open.
int connect_socket(const std::string& ip, uint16_t port, int timeout_ms = 10000);

// A session-control reply frame is never longer than this; a longer one counts as none.
constexpr uint32_t control_reply_limit = 1024;

class WorkConnection {
  public:
    WorkConnection(std::string ip, uint16_t port);
    ~WorkConnection();
    WorkConnection(const WorkConnection&) = delete;
    WorkConnection& operator=(const WorkConnection&) = delete;

    // Connects the socket to ip and port: application error 2 "连接服务器失败!" when that
    // fails. The connection is not usable for requests until an exchange below succeeds.
    void connect();
    // The key handshake: 8 random bytes out, exactly 8 back (else application error 2).
    void handshake();
    // The encrypted login; stores the session values in the current configuration store.
    // False when the server refuses or sends no usable reply; 0xF002 and 0xF003 throw
    // application errors 24 and 29.
    bool login(std::string_view division, std::string_view user_code, std::string_view password);

    // connect, handshake, login; a refused login is application error 12.
    void open_session(std::string_view division, std::string_view user_code,
                      std::string_view password);
    // Opens this connection to the session's server and proves it belongs to that session.
    void attach(const WorkConnection& session);
    // Opens this connection to a foreign server for one stored file (application error 25
    // when refused).
    void open_foreign_file(int32_t file_id, std::string_view token);
    // Opens this connection to a foreign server on behalf of the own server.
    void open_foreign(int32_t own_workserver_id, std::string_view token, int32_t value);

    // Connect and handshake only: what the server directory and the division list need.
    void open_unlogged();

    // The socket of a connected connection; application error 13 otherwise.
    int socket_of() const;
    // Closes the socket whenever one is open, and clears connected.
    void close();

    bool connected() const { return connected_; }
    // The socket whatever the state (-1 when none); for the exchanges before the login.
    int socket_handle() const { return socket_; }
    const std::string& ip() const { return ip_; }
    uint16_t port() const { return port_; }
    const KeyHalf& server_half() const { return server_half_; }
    const KeyHalf& client_half() const { return client_half_; }
    std::recursive_mutex& lock() { return lock_; }

    void set_timeouts(ConnectionTimeouts t) { timeouts_ = t; }
    const ConnectionTimeouts& timeouts() const { return timeouts_; }

  private:
    std::array<uint8_t, 16> session_key() const;
    // Sends body as one frame and returns the status of the reply frame; reply_out gets the
    // reply body. False when no reply frame (or one over the limit) arrived.
    bool control_exchange(const uint8_t* body, size_t length, std::string* reply_out);
    // Runs open after connect and handshake; closes the socket when anything throws.
    template <class F>
    void opening(F&& open);
    void set_reply_timeout(int ms);

    std::recursive_mutex lock_;
    bool connected_ = false;
    KeyHalf server_half_{};
    KeyHalf client_half_{};
    int socket_ = -1;
    std::unique_ptr<platform::OnStop> stop_;
    std::string ip_;
    uint16_t port_;
    ConnectionTimeouts timeouts_;
};

// Holds a connection's lock for one whole exchange.
class RequestLock {
  public:
    explicit RequestLock(WorkConnection& c) : guard_(c.lock()) {}

  private:
    std::unique_lock<std::recursive_mutex> guard_;
};

// The values a successful login reply carries.
struct LoginReply {
    int32_t workserver_id = 0;
    int32_t user_id = 0;
    std::string user_name;
    int32_t user_type = 0;
    std::string workserver_name;
    std::string set_year;
};
// Reads the fields after status 2 (bounds-checked: a short body throws -1 "IMsgBase err").
LoginReply parse_login_reply(const void* fields, size_t length);

// The login's plaintext (before padding and encryption).
std::string login_plaintext(std::string_view division, std::string_view user_code,
                            std::string_view password, int32_t login_flag);

}  // namespace wsclient
