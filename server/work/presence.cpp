#include "server/work/presence.h"

#include <ctime>
#include <vector>

#include "server/net/log.h"
#include "server/work/fan_out.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"

namespace qzserver {

namespace {

constexpr int32_t code_presence = 0x50007;
constexpr size_t max_code = 64;
constexpr int32_t max_friends = 10000;
// A query's answer must fit a reply payload: one bit per user asked.
constexpr int32_t max_asked = static_cast<int32_t>(peer_payload_limit) * 8;
constexpr int32_t max_changes = 100000;

}  // namespace

struct Presence::Lane {
    std::map<UserKey, int32_t> pending;
    std::condition_variable wake;
    std::thread thread;
};

Presence::Presence(const WorkPlace& place) : place_(place) {
    if (place_.directory) dispatcher_ = std::thread([this] { dispatch(); });
}

Presence::~Presence() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [id, lane] : lanes_) lane->wake.notify_all();
    }
    wake_.notify_all();
    if (dispatcher_.joinable()) dispatcher_.join();
    // The dispatcher is gone: nobody adds lanes any more.
    for (auto& [id, lane] : lanes_)
        if (lane->thread.joinable()) lane->thread.join();
}

void Presence::notify_here(int32_t server_id, const UserKey& user, int32_t state) {
    auto friends = place_.scopes.main().query(
        "select distinct div_id, user_id from t_friend where friend_server_id = ?1 and"
        " friend_div_id = ?2 and friend_user_id = ?3",
        {int64_t{server_id}, user.division, int64_t{user.user_id}});
    Reply body;
    body.int32(code_presence).int32(server_id).string(user.division).int32(user.user_id);
    body.int32(state);
    const auto now = static_cast<int64_t>(std::time(nullptr));
    // All the friends' notices in one commit: a login is told to each of them.
    place_.scopes.main().transaction([&] {
        for (const auto& row : friends) {
            UserKey f{text_of(row[0]), static_cast<int32_t>(int_of(row[1]))};
            if (server_id == place_.server_id && f == user) continue;
            if (place_.sessions.online(f) && !place_.notices.push(f, body.body(), now))
                log_line("presence notice for " + f.division + "/" + std::to_string(f.user_id) +
                         " dropped: queue full");
        }
    });
}

void Presence::changed(const UserKey& user, int32_t state) {
    notify_here(place_.server_id, user, state);
    if (!place_.directory) return;
    {
        std::lock_guard lock(mutex_);
        incoming_[user] = state;
    }
    wake_.notify_one();
}

void Presence::dispatch() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || !incoming_.empty(); });
        if (stopping_) return;
        auto changes = std::move(incoming_);
        incoming_.clear();
        lock.unlock();
        // Every other work server the directory lists now; when it cannot be asked, the
        // servers met before.
        std::vector<int32_t> servers;
        if (auto listed = place_.directory->list()) {
            for (const auto& e : *listed)
                if (e.id != place_.server_id && e.text != group_server_text)
                    servers.push_back(e.id);
        }
        lock.lock();
        if (servers.empty())
            for (const auto& [id, lane] : lanes_) servers.push_back(id);
        for (int32_t id : servers) {
            auto& lane = lanes_[id];
            if (!lane) {
                lane = std::make_unique<Lane>();
                Lane& l = *lane;
                try {
                    l.thread = std::thread([this, id, &l] { run_lane(id, l); });
                } catch (const std::system_error&) {
                    lanes_.erase(id);
                    log_line("presence: no thread for server " + std::to_string(id));
                    continue;
                }
            }
            for (const auto& [user, state] : changes) {
                auto it = lane->pending.find(user);
                if (it != lane->pending.end())
                    it->second = state;
                else if (lane->pending.size() < max_pending)
                    lane->pending.emplace(user, state);
            }
            lane->wake.notify_one();
        }
    }
}

void Presence::run_lane(int32_t server_id, Lane& lane) {
    std::unique_lock lock(mutex_);
    while (true) {
        lane.wake.wait(lock, [&] { return stopping_ || !lane.pending.empty(); });
        if (stopping_) return;
        auto batch = std::move(lane.pending);
        lane.pending.clear();
        lock.unlock();
        Reply body;
        body.int32(static_cast<int32_t>(batch.size()));
        for (const auto& [user, state] : batch)
            body.string(user.division).int32(user.user_id).int32(state);
        auto reply = deliver_to(place_, server_id, Delivery::presence, body.body(),
                                std::chrono::steady_clock::now() + query_limit);
        const bool delivered = reply && reply->status == status_ok;
        // A server the directory no longer lists is not waited for.
        const bool listed = delivered || place_.directory->lookup(server_id).has_value();
        lock.lock();
        if (delivered || !listed) continue;
        // Kept under the changes that came since, which are newer.
        for (const auto& [user, state] : batch)
            if (lane.pending.size() < max_pending) lane.pending.emplace(user, state);
        lane.wake.wait_for(lock, retry_after, [&] { return stopping_; });
    }
}

bool Presence::answer(const Requester& r, FrameReader& in) {
    std::string division = in.string(max_code);
    int32_t user_id = in.int32();
    const UserKey& me = r.session->user;
    // Only the requester's own friends are told.
    std::vector<Row> rows;
    if (division == me.division && user_id == me.user_id)
        rows = place_.scopes.main().query(
            "select friend_server_id, friend_div_id, friend_user_id from t_friend"
            " where user_id = ?1 and div_id = ?2 order by friend_server_id, friend_user_id"
            " limit ?3",
            {int64_t{me.user_id}, me.division, int64_t{max_friends}});

    struct Entry {
        int32_t server;
        UserKey user;
        bool online = false;
    };
    std::vector<Entry> entries;
    entries.reserve(rows.size());
    // Per other server: the entries it is asked about, in the order of its question.
    std::map<int32_t, std::vector<size_t>> asked;
    for (const auto& row : rows) {
        Entry e{static_cast<int32_t>(int_of(row[0])),
                {text_of(row[1]), static_cast<int32_t>(int_of(row[2]))}};
        if (e.server == place_.server_id)
            e.online = place_.sessions.online(e.user);
        else
            asked[e.server].push_back(entries.size());
        entries.push_back(std::move(e));
    }
    std::map<int32_t, std::string> questions;
    for (const auto& [server, which] : asked) {
        Reply q;
        q.int32(static_cast<int32_t>(which.size()));
        for (size_t i : which) q.string(entries[i].user.division).int32(entries[i].user.user_id);
        questions[server] = q.body();
    }
    auto replies = ask_servers(place_, Delivery::presence_query, questions, query_limit);
    for (const auto& [server, which] : asked) {
        const auto& reply = replies[server];
        if (!reply || reply->status != status_ok || reply->payload.size() != (which.size() + 7) / 8)
            continue;
        for (size_t k = 0; k < which.size(); ++k)
            entries[which[k]].online = (static_cast<uint8_t>(reply->payload[k / 8]) >> (k % 8)) & 1;
    }

    Reply out;
    out.int32(static_cast<int32_t>(entries.size()));
    for (const auto& e : entries)
        out.int32(e.server).string(e.user.division).int32(e.user.user_id).int32(e.online ? 1 : 0);
    return out.send(r.socket, r.max_trans);
}

std::optional<std::string> Presence::receive(const Delivered& d) {
    try {
        wsclient::BodyReader in(d.body.data(), d.body.size());
        auto read_string = [&] {
            std::string s = in.string();
            if (s.size() > max_code) throw WireError("division too long");
            return s;
        };
        const int32_t count = in.int32();
        if (d.kind == Delivery::presence_query) {
            if (count < 0 || count > max_asked) return std::nullopt;
            std::string bits((static_cast<size_t>(count) + 7) / 8, '\0');
            for (int32_t i = 0; i < count; ++i) {
                UserKey u;
                u.division = read_string();
                u.user_id = in.int32();
                if (place_.sessions.online(u))
                    bits[static_cast<size_t>(i / 8)] |= char(1 << (i % 8));
            }
            if (in.remaining() != 0) return std::nullopt;
            return bits;
        }
        if (d.kind == Delivery::presence) {
            if (count < 0 || count > max_changes) return std::nullopt;
            std::vector<std::pair<UserKey, int32_t>> changes;
            for (int32_t i = 0; i < count; ++i) {
                UserKey u;
                u.division = read_string();
                u.user_id = in.int32();
                int32_t state = in.int32();
                if (state != 0 && state != 1) return std::nullopt;
                changes.emplace_back(std::move(u), state);
            }
            if (in.remaining() != 0) return std::nullopt;
            // The caller speaks for its own users only: the notices name it as their server.
            for (const auto& [u, state] : changes) notify_here(d.caller, u, state);
            return std::string();
        }
        return std::nullopt;
    } catch (const wsclient::QZException&) {
        return std::nullopt;
    } catch (const WireError&) {
        return std::nullopt;
    }
}

}  // namespace qzserver
