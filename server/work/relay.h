// Delivery between work servers: a chat message, a file offer or a presence change for a
// user of another server goes to that server as a signed peer call (peer_link.h). The
// receiving server takes it only from a work server the directory lists at the address the
// call comes from, and only for what that server may speak for: its own users.
//
// Call payload: int32 kind, string body (the kind's fields as they travel to a client, or
// the question the kind asks: presence.h, sent_offers.h).
// Reply payload: for an offer, int32 send_msg_id; for a question its answer; otherwise empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "server/net/peer_link.h"
#include "server/net/wire.h"
#include "server/work/work_context.h"

namespace qzserver {

constexpr int16_t sub_deliver = 0x7003;

enum class Delivery : int32_t {
    chat = 1,
    offer = 2,
    presence = 3,        // logins and logouts of the caller's users
    presence_query = 4,  // which of these users of yours are online
    offer_states = 5,    // the states of the caller's offers to your users
};

// Delivers to work server server_id; nothing when it is unknown, unreachable or refuses
// (or, with a deadline, has not answered by then).
std::optional<PeerReply> deliver_to(
    const WorkPlace& place, int32_t server_id, Delivery kind, const std::string& body,
    std::optional<std::chrono::steady_clock::time_point> deadline = {});

struct Delivered {
    int32_t caller = 0;  // the sending server's id, proven and listed
    Delivery kind = Delivery::chat;
    std::string body;
};
// Reads a delivery call after its sub-command. Nothing when the proof is wrong or the caller
// is not a work server the directory lists at ip.
std::optional<Delivered> accept_delivery(const WorkPlace& place, FrameReader& in,
                                         const Halves& halves, const std::string& ip);

}  // namespace qzserver
