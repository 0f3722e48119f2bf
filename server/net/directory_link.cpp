/*
 * Keeps this server registered with the directory and answers questions about the other servers
 * listed there. The registration socket and the stop flag are under mutex_, shared by the keeper
 * thread, register_now and the destructor; the kept list and the state of its fetches are under
 * list_mutex_, and look-ups by id go through find. Calls to other servers use the peer pool, and a
 * failed one may return to find for a new address. The keeper starts out assuming a registration,
 * so register_now belongs before start_keeper.
 */
#include "server/net/directory_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "server/net/log.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"

namespace qzserver {

namespace {
constexpr int link_timeout = 10;
constexpr auto keep_alive_every = std::chrono::seconds(10);
// After a break, registering again is tried this often: until then no other server finds
// this one, and its users show offline everywhere else.
constexpr auto register_again_every = std::chrono::seconds(1);
}  // namespace

// peers_ is built from the members key_ and self_, since the parameters have been moved from by
// then; both members must stay declared before it.
DirectoryLink::DirectoryLink(std::string host, uint16_t port, std::string key, ServerEntry self,
                             SteadyClock now)
    : host_(std::move(host)),
      port_(port),
      key_(std::move(key)),
      self_(std::move(self)),
      now_(now),
      peers_(key_, self_.id, now) {}

DirectoryLink::~DirectoryLink() {
    {
        // The shutdown wakes a keeper that is reading from the socket. The descriptor is closed
        // only after the join, so its number cannot be reused while the keeper still holds it.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    drop();
}

bool is_wildcard(const std::string& host) {
    return host.empty() || host == "0.0.0.0" || host == "*";
}

std::string advertised_host(const std::string& public_host, const std::string& bound_host) {
    if (!public_host.empty()) return public_host;
    return is_wildcard(bound_host) ? std::string() : bound_host;
}

// Callers hold mutex_, except the destructor, which comes here when the keeper has been joined.
void DirectoryLink::drop() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

// The network steps work on a local descriptor without mutex_. Only an accepted registration
// replaces socket_; a failure closes the new descriptor and leaves the old one as it was.
bool DirectoryLink::register_now(std::string& why) {
    int fd = connect_to(host_, port_, link_timeout);
    if (fd < 0) {
        why = "directory " + host_ + ":" + std::to_string(port_) + " unreachable";
        return false;
    }
    auto halves = offer_handshake(fd);
    Reply payload;
    // The cast keeps the 16 bits of the port: 50000 travels as -15536.
    payload.string(self_.name).string(self_.ip).int16(static_cast<int16_t>(self_.port));
    payload.int16(static_cast<int16_t>(self_.port2)).string(self_.text);
    auto reply = halves ? peer_call(fd, *halves, key_, sub_register, self_.id, payload.body())
                        : std::nullopt;
    if (!reply || reply->status != status_ok) {
        ::close(fd);
        why = !reply ? "directory did not accept the registration (wrong deployment key?)"
              : reply->status == status_in_use
                  ? "server id " + std::to_string(self_.id) + " is registered already"
                  : "directory refused the registration";
        return false;
    }
    std::lock_guard lock(mutex_);
    drop();
    socket_ = fd;
    return true;
}

void DirectoryLink::start_keeper() {
    thread_ = std::thread(&DirectoryLink::keeper, this);
}

void DirectoryLink::keeper() {
    std::unique_lock lock(mutex_);
    bool registered = true;
    while (!stopping_) {
        wake_.wait_for(lock, registered ? keep_alive_every : register_again_every,
                       [&] { return stopping_; });
        if (stopping_) break;
        int fd = socket_;
        // Released so that the destructor can set the stop flag and shut the socket down while the
        // probe waits for its answer. A failed send, an exception or an answer other than 1 counts
        // as a break.
        lock.unlock();
        bool alive = false;
        if (fd >= 0 && Reply().int32(0x5001A).send(fd, 64)) {
            try {
                FrameReader in(fd, 64);
                alive = in.int32() == 1;
            } catch (...) {
            }
        }
        if (!alive) {
            {
                std::lock_guard relock(mutex_);
                // The stop itself may have broken the probe; registering again would only hold up
                // the join.
                if (stopping_) break;
                drop();
            }
            std::string why;
            registered = register_now(why);
            if (!registered) log_line("directory: " + why);
        }
        lock.lock();
    }
}

std::optional<std::vector<ServerEntry>> DirectoryLink::list() {
    return fetch_directory(host_, port_);
}

// Runs under list_mutex_ except while fetching or waiting, and starts the checks over after
// either, since the list may have changed meanwhile.
std::optional<ServerEntry> DirectoryLink::find(int32_t server_id, bool fresh, Deadline deadline) {
    std::unique_lock lock(list_mutex_);
    auto in_kept = [&]() -> std::optional<ServerEntry> {
        if (kept_)
            for (auto& e : *kept_)
                if (e.id == server_id) return e;
        return std::nullopt;
    };
    // Only a fetch begun after this point can answer a caller that asks for a fresh list.
    const uint64_t asked = fetches_begun_;
    // If fetch 5 is running when a fresh caller arrives, asked is 5 and the end of that fetch does
    // not satisfy it; the end of fetch 6 does.
    while (true) {
        auto known = in_kept();
        const auto now = now_();
        if (!fresh && known && now - kept_at_ < list_lifetime) return known;
        // What a fetch begun since the ask left: its list, or the kept one when it failed.
        if (fetches_ended_ > asked) return known;
        // This holds for fresh callers too: within a second of a failure they get the kept entry,
        // or nothing if there is none.
        if (failed_at_ && now - *failed_at_ < ask_again_after) return known;
        if (fetching_) {
            if (known && !fresh) return known;
            // On a timeout the kept list is searched again, because known was read before the wait
            // let go of the lock.
            if (!deadline)
                list_fetched_.wait(lock);
            else if (list_fetched_.wait_until(lock, *deadline) == std::cv_status::timeout)
                return in_kept();
            continue;
        }
        std::chrono::milliseconds budget = std::chrono::seconds(link_timeout);
        const bool holding = known && !fresh;
        if (holding) budget = stale_patience;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            // With 600 ms left, a caller holding an entry gives the fetch 300 ms, and one without
            // gives it all 600.
            budget = std::min(budget, holding ? left / 2 : left);
        }
        if (budget <= std::chrono::milliseconds(0)) return known;
        fetching_ = true;
        ++fetches_begun_;
        std::optional<std::vector<ServerEntry>> list;
        {
            // Whatever ends the fetch, the callers waiting for it are let go.
            struct Ended {
                DirectoryLink& link;
                std::unique_lock<std::mutex>& lock;
                // Also runs when the fetch throws, and takes the lock back before touching the
                // shared state. After a normal end, woken callers get the lock only once the
                // result below is stored.
                ~Ended() {
                    lock.lock();
                    link.fetching_ = false;
                    ++link.fetches_ended_;
                    link.list_fetched_.notify_all();
                }
            } ended{*this, lock};
            lock.unlock();
            list = fetch_directory(host_, port_, budget);
        }
        if (list) {
            kept_ = std::move(list);
            // This time was read before the fetch began, so a slow fetch does not make the list
            // look younger than it is.
            kept_at_ = now;
            failed_at_.reset();
        } else {
            // Read anew, because a fetch may wait up to 10 seconds; counted from its start, the
            // one-second pause could be over already.
            failed_at_ = now_();
        }
    }
}

std::optional<ServerEntry> DirectoryLink::lookup(int32_t server_id, Deadline deadline) {
    return find(server_id, false, deadline);
}

std::optional<ServerEntry> DirectoryLink::lookup_now(int32_t server_id) {
    return find(server_id, true, {});
}

std::optional<ServerEntry> DirectoryLink::listed_at(int32_t server_id, const std::string& ip) {
    auto e = find(server_id, false, {});
    // find has already fetched again for a missing server, so only a differing address needs the
    // second look-up.
    if (e && e->ip != ip) e = find(server_id, true, {});
    if (e && e->ip != ip) return std::nullopt;
    return e;
}

std::optional<PeerReply> DirectoryLink::call(
    const ServerEntry& server, int16_t sub, const std::string& payload,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto reply = peers_.call(server.ip, server.port, sub, payload, deadline);
    if (reply || deadline) return reply;
    // The server may have moved since the list was fetched.
    auto now_listed = lookup_now(server.id);
    // A second try makes sense only at another address or port. The text must match as well, so
    // that an id now listed with a different text is not called in its place.
    if (!now_listed || now_listed->text != server.text ||
        (now_listed->ip == server.ip && now_listed->port == server.port))
        return std::nullopt;
    return peers_.call(now_listed->ip, now_listed->port, sub, payload);
}

bool DirectoryLink::confirm_user(const ServerEntry& server, const std::string& division,
                                 int32_t user_id, const std::string& client_ip) {
    Reply payload;
    payload.string(division).int32(user_id).string(client_ip);
    auto reply = call(server, sub_confirm, payload.body());
    // No reply and a reply with another status both count as not confirmed.
    return reply && reply->status == status_ok;
}

// identity_of reads these three strings back in the same order, so the two must change together.
std::string identity_payload(const UserIdentity& who) {
    return Reply().string(who.user_code).string(who.user_name).string(who.division_name).body();
}

namespace {

std::optional<UserIdentity> identity_of(const std::optional<PeerReply>& reply) {
    if (!reply || reply->status != status_ok) return std::nullopt;
    try {
        wsclient::BodyReader r(reply->payload.data(), reply->payload.size());
        UserIdentity who;
        who.user_code = r.string();
        who.user_name = r.string();
        who.division_name = r.string();
        return who;
    } catch (const wsclient::QZException&) {
        // A payload the reader rejects gives no identity at all, not one with some fields empty.
        return std::nullopt;
    }
}

}  // namespace

std::optional<UserIdentity> DirectoryLink::confirm_identity(const ServerEntry& server,
                                                            const std::string& division,
                                                            int32_t user_id,
                                                            const std::string& client_ip) {
    Reply payload;
    payload.string(division).int32(user_id).string(client_ip);
    // Sends the same request as confirm_user, but also needs the reply's payload to be readable.
    return identity_of(call(server, sub_confirm, payload.body()));
}

std::optional<UserIdentity> DirectoryLink::identify(const ServerEntry& server,
                                                    const std::string& division, int32_t user_id) {
    Reply payload;
    payload.string(division).int32(user_id);
    return identity_of(call(server, sub_identify, payload.body()));
}

}  // namespace qzserver
