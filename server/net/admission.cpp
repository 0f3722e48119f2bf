/*
 * Counts connections per address and in total under one mutex and hands out a ticket for each one
 * admitted. The ticket's flags record which counts it still weighs on: proven lifts it out of the
 * unproven ones, and its destructor gives back the rest through release. Tickets refer to their
 * Admission to the end, so it must outlive them.
 */
#include "server/net/admission.h"

#include <sys/socket.h>

#include <algorithm>

namespace qzserver {

std::unique_ptr<Admission::Ticket> Admission::admit(const std::string& ip, int socket) {
    std::lock_guard lock(mutex_);
    auto& address = addresses_[ip];
    if (!address) address = std::make_shared<Address>(limits_.buffered_per_address);
    if (address->open >= limits_.per_address || address->unproven >= limits_.unproven_per_address) {
        if (address->open == 0) addresses_.erase(ip);
        return nullptr;
    }
    // At the cap the oldest connection that proved nothing is ended to make room. It leaves
    // once its thread has seen the end; until then it is not counted, within a bound.
    if (open_ - ending_ >= limits_.total && !unproven_.empty() &&
        ending_ < std::max<size_t>(limits_.total / 4, 16)) {
        Ticket* oldest = unproven_.front();
        unproven_.pop_front();
        // end() marks a ticket as out of the line, which keeps proven and release from erasing its
        // place a second time.
        oldest->in_line_ = unproven_.end();
        oldest->ending_ = true;
        // With a total of 16384 up to 4096 may be ending, so at most 20480 tickets exist at once.
        ++ending_;
        ::shutdown(oldest->socket_, SHUT_RDWR);
    }
    if (open_ - ending_ >= limits_.total) {
        // The lookup above may have just created this entry; a refused address with nothing open
        // must not stay in the map.
        if (address->open == 0) addresses_.erase(ip);
        return nullptr;
    }
    ++address->open;
    ++address->unproven;
    ++open_;
    std::unique_ptr<Ticket> t(new Ticket(*this, ip, address, socket));
    t->in_line_ = socket >= 0 ? unproven_.insert(unproven_.end(), t.get()) : unproven_.end();
    return t;
}

size_t Admission::open() {
    std::lock_guard lock(mutex_);
    return open_;
}

void Admission::release(Ticket& t) {
    std::lock_guard lock(mutex_);
    --open_;
    if (t.ending_) --ending_;
    if (!t.proven_) --t.address_->unproven;
    if (t.in_line_ != unproven_.end()) unproven_.erase(t.in_line_);
    if (--t.address_->open == 0) addresses_.erase(t.ip_);
}

void Admission::Ticket::proven() {
    std::lock_guard lock(admission_.mutex_);
    if (proven_) return;
    proven_ = true;
    --address_->unproven;
    if (in_line_ != admission_.unproven_.end()) admission_.unproven_.erase(in_line_);
    in_line_ = admission_.unproven_.end();
}

Admission::Ticket::~Ticket() {
    admission_.release(*this);
}

}  // namespace qzserver
