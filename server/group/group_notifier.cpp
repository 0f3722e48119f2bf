/*
 * Delivers notifications to group clients over UDP, in order and with resending. push numbers a
 * frame and queues it in the user's session; only the head of a queue is ever in flight, and it is
 * repeated until the client acknowledges its number. One background thread receives datagrams and
 * does the resending, while other threads may call begin, find and push, so sessions_ is used
 * under mutex_. A session has no address until its client's first datagram arrives, and its frames
 * wait until then.
 */
#include "server/group/group_notifier.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "qzrt/errors.h"
#include "qzrt/streams.h"
#include "qzrt/udp.h"
#include "server/net/crypto.h"
#include "server/net/log.h"

namespace qzserver {

namespace {

// loop checks this after each poll of at most 250 ms, so on an idle socket a resend comes roughly
// 2000 to 2250 ms after the last send.
constexpr int64_t resend_after_ms = 2000;
constexpr size_t max_datagram = 4096;

// A steady clock, so that setting the system time can neither hold back resends nor set off a
// burst of them.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

GroupNotifier::GroupNotifier(const std::string& host, uint16_t port) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) throw std::runtime_error("udp socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("--host wants a dotted IPv4 address");
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(socket_);
        throw std::runtime_error("cannot bind UDP port " + std::to_string(port));
    }
    // With port 0 the system picks a free port; reading the address back gives port_ the real
    // number in either case.
    socklen_t len = sizeof a;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

GroupNotifier::~GroupNotifier() {
    // The thread has to be joined before the socket is closed, because loop still polls and reads
    // it.
    stop();
    ::close(socket_);
}

void GroupNotifier::start() {
    thread_ = std::thread(&GroupNotifier::loop, this);
}

// loop sees the flag after its current poll, at most 250 ms later plus the work in hand. The
// joinable test allows a second call, or a call without start.
void GroupNotifier::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

std::string GroupNotifier::begin(const GroupUser& user, std::string n, std::string e) {
    std::string session = hex(random_bytes(16));
    std::lock_guard lock(mutex_);
    // A user has one session at a time: a new login drops the earlier one with its undelivered
    // frames, and a client still using the old id is answered with command 5.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        it = it->second.user.same(user) ? sessions_.erase(it) : std::next(it);
    }
    GroupSession& s = sessions_[session];
    s.user = user;
    s.client_n = std::move(n);
    s.client_e = std::move(e);
    return session;
}

// Returns a copy, so the caller can use it without the lock; later changes to the session don't
// show in it.
std::optional<GroupSession> GroupNotifier::find(const std::string& session) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

void GroupNotifier::push(const GroupUser& user, const qzrt::CMapData& map) {
    std::lock_guard lock(mutex_);
    for (auto& [text, s] : sessions_) {
        if (!s.user.same(user)) continue;
        qzrt::CMapData frame = map;
        frame["msgframeid"] = std::to_string(s.next_frame++);
        s.queue.push_back(std::move(frame));
        // Sends at once only if the queue was empty before. Otherwise an earlier frame is still
        // unacknowledged, and this one waits for its turn in handle.
        if (s.queue.size() == 1) send_head(s);
    }
}

void GroupNotifier::send(const sockaddr_in& to, int16_t command, qzrt::ISerialDynamic* payload) {
    uint8_t buffer[max_datagram];
    qzrt::COutStreamBuf out(buffer, sizeof buffer);
    qzrt::IStreamWriter w(&out);
    qzrt::CUdpPackage p(command);
    // The payload is only lent: callers pass a queue element or a local variable. It is taken back
    // out on both paths before p is destroyed.
    p.set_payload(payload);
    try {
        p.serialize(w);
    } catch (const std::exception& e) {
        p.set_payload(nullptr);
        log_line(std::string("group notification too large: ") + e.what());
        return;
    }
    p.set_payload(nullptr);
    ::sendto(socket_, buffer, out.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
}

void GroupNotifier::send_head(GroupSession& s) {
    if (s.queue.empty() || !s.address) return;
    send(*s.address, 2, &s.queue.front());
    // Recorded after each attempt, so both first sends and repeats restart the resend interval.
    s.last_sent_ms = now_ms();
}

void GroupNotifier::handle(const uint8_t* data, size_t n, const sockaddr_in& from) {
    qzrt::CUdpPackage p;
    try {
        qzrt::CInStreamBuf in(data, n);
        qzrt::IStreamReader r(&in);
        p.deserialize(r);
    } catch (const std::exception&) {
        return;  // not ours
    }
    // Gives null for a missing payload as well as for one of another type; such datagrams are
    // dropped without an answer.
    auto* map = dynamic_cast<qzrt::CMapData*>(p.payload());
    if (!map || (p.command() != 3 && p.command() != 4)) return;
    auto session_it = map->find("session");
    if (session_it == map->end()) return;
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_it->second);
    if (it == sessions_.end()) {
        send(from, 5, nullptr);  // log in again
        return;
    }
    GroupSession& s = it->second;
    // Taken from each datagram of a known session, so a client whose address or port has changed
    // is reached at the new one from then on.
    s.address = from;
    if (p.command() == 3) {
        // Tells the client which number to expect next. With frames 7 and 8 queued the answer is 7
        // and frame 7 is sent again; with an empty queue it is the number the next push will use.
        int32_t waiting = s.queue.empty()
                              ? s.next_frame
                              : qzrt::convert<int32_t>(s.queue.front().at("msgframeid"));
        qzrt::CMapData answer{{"msgframeid", std::to_string(waiting)}};
        send(from, 3, &answer);
        send_head(s);
        return;
    }
    auto id = map->find("msgframeid");
    if (id == map->end() || s.queue.empty()) return;
    // Only the head's number, compared as text, removes a frame. If the acknowledgement of 7 comes
    // twice, the second meets head 8 and is ignored, so no frame is skipped; the next one goes out
    // without waiting for loop.
    if (id->second == s.queue.front().at("msgframeid")) {
        s.queue.pop_front();
        send_head(s);
    }
}

void GroupNotifier::loop() {
    uint8_t buffer[max_datagram];
    while (!stopping_) {
        pollfd p{socket_, POLLIN, 0};
        if (::poll(&p, 1, 250) > 0) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) handle(buffer, static_cast<size_t>(n), from);
        }
        // handle locks mutex_ itself, so the lock is taken here only after it has returned.
        std::lock_guard lock(mutex_);
        int64_t now = now_ms();
        for (auto& [text, s] : sessions_) {
            if (!s.queue.empty() && now - s.last_sent_ms >= resend_after_ms) send_head(s);
        }
    }
}

}  // namespace qzserver
