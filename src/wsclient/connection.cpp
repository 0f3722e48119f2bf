#include "wsclient/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/stop_scope.h"
#include "platform/text.h"
#include "wsclient/config_store.h"
#include "wsclient/crypto.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"

namespace wsclient {
namespace {

[[noreturn]] void connect_failed() {
    static const std::string text = platform::gbk("连接服务器失败!");
    throw QZException(err_connection_broken, text);
}

ConfigStore& config() {
    ConfigStore* c = current_config();
    // Start-up makes the store before any connection; without one nothing can be stored.
    if (!c) throw QZException(err_unknown);
    return *c;
}

// The head of every session-control request: code 1 and the sub-command.
std::vector<uint8_t> control_head(SessionCommand sub, size_t rest) {
    // Four bytes of code and two of sub-command, so the caller's own fields start at offset 6;
    // rest is the room they need.
    std::vector<uint8_t> body(6 + rest);
    put_int32(body.data(), msg::session_control);
    put_int16(body.data() + 4, static_cast<int16_t>(sub));
    return body;
}

// Code, sub-command, plaintext length and the plaintext under key, padded to whole blocks.
std::vector<uint8_t> encrypted_request(SessionCommand sub, const std::string& plain,
                                       const std::array<uint8_t, 16>& key) {
    // A plaintext of 27 bytes is padded with zeros to 32, and the body becomes 6 + 4 + 32 = 42
    // bytes. The length 27 goes in front of the encrypted part, since the zeros alone do not show
    // where the text ends.
    int padded = aes_padded_length(static_cast<int>(plain.size()));
    std::vector<uint8_t> clear(static_cast<size_t>(padded), 0);
    std::copy(plain.begin(), plain.end(), clear.begin());
    std::vector<uint8_t> body = control_head(sub, 4 + clear.size());
    put_int32(body.data() + 6, static_cast<int32_t>(plain.size()));
    if (!aes_encrypt(clear.data(), body.data() + 10, clear.size(), key.data()))
        throw QZException(err_unknown);
    return body;
}

std::optional<int32_t> status_of(const std::string& reply) {
    // A reply too short for a status gives none, which compares unequal to session_ok, so callers
    // treat it as a refusal.
    if (reply.size() < 4) return std::nullopt;
    int32_t status;
    get_int32(reinterpret_cast<const uint8_t*>(reply.data()), status);
    return status;
}

bool wait_writable(int fd, int timeout_ms) {
    pollfd p{fd, POLLOUT, 0};
    // In short slices: the window this connection works for may stop it meanwhile.
    constexpr int slice_ms = 100;
    for (int left = timeout_ms; left > 0 && !platform::stop_requested();) {
        const int wait = std::min(left, slice_ms);
        int n = ::poll(&p, 1, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n != 0) return n > 0;
        left -= wait;
    }
    return false;
}

}  // namespace

int connect_socket(const std::string& ip, uint16_t port, int timeout_ms) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Only a numeric IPv4 address passes; a host name gives -1, as nothing is resolved here.
    if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return -1;
    // Non-blocking at first, because a blocking connect would wait as long as the system likes
    // instead of timeout_ms.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // A frame goes out as header and body in two sends, and requests often flush a code
    // alone: without this every request waits for the peer's delayed acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS && wait_writable(fd, timeout_ms)) {
        // A socket also becomes writable when the connect has failed, so SO_ERROR has to tell the
        // two apart. It starts at -1 so that only a value really read as 0 counts.
        int error = -1;
        socklen_t len = sizeof error;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    // Back to blocking mode, which the frame calls and the receive time-out rely on. If that fails
    // the socket is closed like an unconnected one.
    int flags = ::fcntl(fd, F_GETFL);
    if (!ok || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string login_plaintext(std::string_view division, std::string_view user_code,
                            std::string_view password, int32_t login_flag) {
    // 12 is three length prefixes of 4 bytes, and the last 4 hold the flag. Texts of 6, 2 and 3
    // bytes give 12 + 11 + 4 = 27.
    std::string plain(12 + division.size() + user_code.size() + password.size() + 4, '\0');
    auto p = reinterpret_cast<uint8_t*>(plain.data());
    p += put_string(p, division);
    p += put_string(p, user_code);
    p += put_string(p, password);
    put_int32(p, login_flag);
    return plain;
}

LoginReply parse_login_reply(const void* fields, size_t length) {
    BodyReader in(fields, length);
    LoginReply r;
    // The reads follow the order of the fields in the reply; each one starts where the last ended,
    // so they cannot be rearranged.
    r.workserver_id = in.int32();
    r.user_id = in.int32();
    r.user_name = in.string();
    r.user_type = in.int32();
    r.workserver_name = in.string();
    r.set_year = in.string();
    return r;
}

namespace {
std::mutex defaults_lock;
ConnectionTimeouts defaults;
}  // namespace

ConnectionTimeouts default_timeouts() {
    // Copied out under the lock. A connection takes its copy when it is constructed, so later
    // changes reach only new connections.
    std::lock_guard lock(defaults_lock);
    return defaults;
}

void set_default_timeouts(ConnectionTimeouts t) {
    std::lock_guard lock(defaults_lock);
    defaults = t;
}

WorkConnection::WorkConnection(std::string ip, uint16_t port)
    : ip_(std::move(ip)), port_(port), timeouts_(default_timeouts()) {}

WorkConnection::~WorkConnection() {
    close();
}

void WorkConnection::connect() {
    close();
    socket_ = connect_socket(ip_, port_, timeouts_.connect_ms);
    if (socket_ < 0) connect_failed();
    // A stopped window's worker must not sit out a receive time-out.
    stop_ = std::make_unique<platform::OnStop>([fd = socket_] { ::shutdown(fd, SHUT_RDWR); });
}

void WorkConnection::set_reply_timeout(int ms) {
    // 1500 ms becomes 1 s and 500000 µs. A value of 0 means waiting without limit, by the rules of
    // SO_RCVTIMEO.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void WorkConnection::handshake() {
    // A new half for every handshake, so each connection gets a session key of its own.
    if (!random_bytes(client_half_.data(), client_half_.size())) throw QZException(err_unknown);
    set_reply_timeout(timeouts_.reply_ms);
    send_frame(socket_, client_half_.data(), client_half_.size());
    uint8_t reply[8];
    // A shorter, longer or missing reply ends the handshake, and server_half_ keeps its earlier
    // value.
    if (recv_frame(socket_, reply, sizeof reply) != static_cast<int>(sizeof reply))
        throw QZException(err_connection_broken);
    std::copy(reply, reply + 8, server_half_.begin());
}

std::array<uint8_t, 16> WorkConnection::session_key() const {
    std::array<uint8_t, 16> key;
    // The client's half fills bytes 0 to 7 and the server's half bytes 8 to 15. Both ends must
    // join them in this order to get the same key.
    std::copy(client_half_.begin(), client_half_.end(), key.begin());
    std::copy(server_half_.begin(), server_half_.end(), key.begin() + 8);
    return key;
}

bool WorkConnection::control_exchange(const uint8_t* body, size_t length, std::string* reply_out) {
    set_reply_timeout(timeouts_.reply_ms);
    send_frame(socket_, body, static_cast<uint32_t>(length));
    std::string reply(control_reply_limit, '\0');
    int n = recv_frame(socket_, reply.data(), control_reply_limit);
    // An empty frame counts as no reply too. reply_out is written only on success.
    if (n <= 0) return false;
    reply.resize(static_cast<size_t>(n));
    *reply_out = std::move(reply);
    return true;
}

bool WorkConnection::login(std::string_view division, std::string_view user_code,
                           std::string_view password) {
    ConfigStore& cfg = config();
    int32_t flag = cfg.get_int("Config@checkvrntlocal", 0) == 1 ? -9 : 0;
    std::string plain = login_plaintext(division, user_code, password, flag);
    std::vector<uint8_t> body = encrypted_request(SessionCommand::login, plain, session_key());
    std::string reply;
    if (!control_exchange(body.data(), body.size(), &reply)) return false;
    std::optional<int32_t> status = status_of(reply);
    if (!status) return false;
    if (*status == login_already_logged_in) throw QZException(err_already_logged_in);
    if (*status == login_not_admin) throw QZException(err_not_admin);
    if (*status == login_refused_for_now || *status == login_not_checked) {
        std::string why;
        try {
            why = BodyReader(reply.data() + 4, reply.size() - 4).string();
        } catch (const QZException&) {
        }
        throw QZException(*status == login_not_checked ? err_unknown : err_bad_login, why);
    }
    if (*status != session_ok) return false;
    // Everything is read before anything is stored: a short reply leaves the session as it was.
    LoginReply r = parse_login_reply(reply.data() + 4, reply.size() - 4);
    cfg.set("workserver_id", std::to_string(r.workserver_id));
    cfg.set("user_id", std::to_string(r.user_id));
    cfg.set("user_name", r.user_name);
    cfg.set("user_type", std::to_string(r.user_type));
    cfg.set("workserver_name", r.workserver_name);
    cfg.set("set_year", r.set_year);
    return true;
}

template <class F>
void WorkConnection::opening(F&& open) {
    // Held from connect to the end, so no other thread that takes the lock can send on a
    // half-opened connection.
    RequestLock lock(*this);
    try {
        connect();
        handshake();
        open();
        // Has to follow open(), because control_exchange sets the shorter-lived reply time-out on
        // the same socket.
        set_reply_timeout(timeouts_.request_ms);
        connected_ = true;
    } catch (...) {
        // Closing before the rethrow leaves socket_ at -1 and connected_ false, so the object can
        // be opened again.
        close();
        throw;
    }
}

void WorkConnection::open_session(std::string_view division, std::string_view user_code,
                                  std::string_view password) {
    opening([&] {
        // login returns false for refusals and unusable replies alike; both become the same error
        // here.
        if (!login(division, user_code, password)) throw QZException(err_bad_login);
    });
}

void WorkConnection::attach(const WorkConnection& session) {
    // Copied first: the session may be this very object, whose halves the handshake renews.
    std::string proof(24, '\0');
    auto p = reinterpret_cast<uint8_t*>(proof.data());
    // The server's half goes first, the reverse of session_key. Each is a string of 8 bytes with a
    // 4-byte length, which makes the 24.
    p += put_string(p, {reinterpret_cast<const char*>(session.server_half_.data()), 8});
    put_string(p, {reinterpret_cast<const char*>(session.client_half_.data()), 8});
    ip_ = session.ip_;
    port_ = session.port_;
    opening([&] {
        // The proof carries the halves of the session, but session_key() is that of this
        // connection, just renewed by the handshake.
        std::vector<uint8_t> body = encrypted_request(SessionCommand::attach, proof, session_key());
        std::string reply;
        if (!control_exchange(body.data(), body.size(), &reply) || status_of(reply) != session_ok)
            throw QZException(err_connection_broken);
    });
}

void WorkConnection::open_foreign_file(int32_t file_id, std::string_view token) {
    opening([&] {
        std::vector<uint8_t> body =
            control_head(SessionCommand::foreign_file_access, 4 + 4 + token.size());
        // put_int32 returns the 4 bytes it wrote, so the token's length goes to offset 10 and its
        // text to offset 14. A token of 32 bytes makes a body of 46.
        put_string(body.data() + 6 + put_int32(body.data() + 6, file_id), token);
        std::string reply;
        if (!control_exchange(body.data(), body.size(), &reply) || status_of(reply) != session_ok)
            throw QZException(err_file_expired_info);
    });
}

void WorkConnection::open_foreign(int32_t own_workserver_id, std::string_view token,
                                  int32_t value) {
    opening([&] {
        std::vector<uint8_t> body =
            control_head(SessionCommand::foreign_access, 4 + 4 + token.size() + 4);
        uint8_t* p = body.data() + 6;
        // Own server id at offset 6, then the token with its length, then value. A token of 20
        // bytes gives 6 + 4 + 4 + 20 + 4 = 38 bytes.
        p += put_int32(p, own_workserver_id);
        p += put_string(p, token);
        put_int32(p, value);
        std::string reply;
        if (!control_exchange(body.data(), body.size(), &reply) || status_of(reply) != session_ok)
            throw QZException(err_file_expired_info);
    });
}

void WorkConnection::open_unlogged() {
    try {
        connect();
        handshake();
        // connected_ stays false here, so socket_of() still throws and exchanges on such a
        // connection go through socket_handle().
        set_reply_timeout(timeouts_.request_ms);
    } catch (...) {
        close();
        throw;
    }
}

int WorkConnection::socket_of() const {
    if (!connected_) throw QZException(err_not_connected);
    return socket_;
}

void WorkConnection::close() {
    // Before the descriptor is closed, so that a stop never shuts another one down.
    stop_.reset();
    // Also when the login failed: a socket that never became connected is closed too.
    if (socket_ >= 0) {
        ::shutdown(socket_, SHUT_RDWR);
        ::close(socket_);
    }
    socket_ = -1;
    connected_ = false;
}

}  // namespace wsclient
