/*
 * Counts connections in total and per address under one mutex. admit hands out a Ticket whose
 * destructor gives the slot back through release, so the Admission must outlive its tickets.
 */
#include "server/admission.h"

namespace qzserver {

std::unique_ptr<Admission::Ticket> Admission::admit(const std::string& ip) {
    std::lock_guard lock(mutex_);
    if (open_ >= limits_.total) return nullptr;
    auto& address = addresses_[ip];
    if (!address) address = std::make_shared<Address>(limits_.buffered_per_address);
    if (address->open >= limits_.per_address || address->unproven >= limits_.unproven_per_address) {
        // The lookup above may have just created this entry; without connections it would stay in
        // the map.
        if (address->open == 0) addresses_.erase(ip);
        return nullptr;
    }
    ++address->open;
    ++address->unproven;
    ++open_;
    return std::unique_ptr<Ticket>(new Ticket(*this, ip, address));
}

size_t Admission::open() {
    std::lock_guard lock(mutex_);
    return open_;
}

void Admission::release(Ticket& t) {
    std::lock_guard lock(mutex_);
    --open_;
    // proven() has already taken a proven connection off this count.
    if (!t.proven_) --t.address_->unproven;
    // The ticket's shared pointer keeps the Address alive past the erase.
    if (--t.address_->open == 0) addresses_.erase(t.ip_);
}

void Admission::Ticket::proven() {
    std::lock_guard lock(admission_.mutex_);
    if (proven_) return;
    proven_ = true;
    --address_->unproven;
}

Admission::Ticket::~Ticket() {
    admission_.release(*this);
}

}  // namespace qzserver
