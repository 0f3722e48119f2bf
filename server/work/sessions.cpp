/*
 * Keeps the live sessions in two maps, by user and by key, and changes both under one mutex so
 * that they stay in step. Starting a session enters it in both and, when the rule allows, first
 * takes out the user's older one; ending it takes out whatever entries are still its own. The
 * table's lock is taken before a session's own lock, and new code must keep that order.
 */
#include "server/work/sessions.h"

namespace qzserver {

std::optional<std::string> Session::replaced_by() const {
    std::lock_guard lock(mutex_);
    return replaced_by_;
}

void Session::hold_at_most(uint32_t max_trans) {
    // The value can only go down: held 8192 and given 4096 it becomes 4096, and a later 8192
    // changes nothing. A failed exchange reloads held, so a smaller value set meanwhile ends the
    // loop.
    uint32_t held = max_trans_.load();
    while (max_trans < held && !max_trans_.compare_exchange_weak(held, max_trans)) {
    }
}

std::shared_ptr<Session> Sessions::begin(const UserKey& user, const std::string& user_name,
                                         const std::string& key, const std::string& ip,
                                         uint32_t max_trans) {
    std::lock_guard lock(mutex_);
    auto it = by_user_.find(user);
    if (it != by_user_.end()) {
        if (rule_ == SecondLogin::refuse) return nullptr;
        auto old = it->second;
        {
            std::lock_guard old_lock(old->mutex_);
            old->replaced_by_ = ip;
        }
        by_key_.erase(old->key);
        by_user_.erase(it);
    }
    // Two handshakes that drew the same 16 random bytes would be a broken random source.
    if (by_key_.count(key)) return nullptr;
    auto s = std::make_shared<Session>(limits_);
    s->user = user;
    s->user_name = user_name;
    s->key = key;
    s->ip = ip;
    s->max_trans_ = max_trans;
    by_user_[user] = s;
    by_key_[key] = s;
    return s;
}

void Sessions::end(const std::shared_ptr<Session>& session) {
    if (!session) return;
    std::lock_guard lock(mutex_);
    auto it = by_user_.find(session->user);
    // After a replacement the user's entry is the newer session, so comparing pointers keeps the
    // old connection's end from removing it.
    if (it != by_user_.end() && it->second == session) by_user_.erase(it);
    auto k = by_key_.find(session->key);
    if (k != by_key_.end() && k->second == session) by_key_.erase(k);
}

std::shared_ptr<Session> Sessions::by_key(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : it->second;
}

bool Sessions::attach(Session& session) {
    std::lock_guard lock(session.mutex_);
    // Test and increment share one lock, so two connections cannot both take the last place. Each
    // true must be matched by one detach.
    if (session.attached_ >= limits_.attached) return false;
    ++session.attached_;
    return true;
}

void Sessions::detach(Session& session) {
    std::lock_guard lock(session.mutex_);
    --session.attached_;
}

bool Sessions::live_from(const UserKey& user, const std::string& ip) {
    std::lock_guard lock(mutex_);
    auto it = by_user_.find(user);
    return it != by_user_.end() && it->second->ip == ip;
}

bool Sessions::online(const UserKey& user) {
    std::lock_guard lock(mutex_);
    return by_user_.count(user) != 0;
}

std::vector<UserKey> Sessions::users() {
    std::lock_guard lock(mutex_);
    std::vector<UserKey> out;
    for (const auto& [user, session] : by_user_) out.push_back(user);
    return out;
}

size_t Sessions::size() {
    std::lock_guard lock(mutex_);
    return by_user_.size();
}

}  // namespace qzserver
