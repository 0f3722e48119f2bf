#include "server/work/relay.h"

#include "server/net/log.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/messages.h"

namespace qzserver {

namespace {
// A chat at the content limit with its addresses and names.
constexpr size_t max_delivery = wsclient::chat_content_limit + 64 * 1024;
}  // namespace

std::optional<PeerReply> deliver_to(const WorkPlace& place, int32_t server_id, Delivery kind,
                                    const std::string& body,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!place.directory || server_id == place.server_id) return std::nullopt;
    auto server = place.directory->lookup(server_id, deadline);
    if (!server || server->text == group_server_text) return std::nullopt;
    Reply payload;
    payload.int32(static_cast<int32_t>(kind)).string(body);
    auto reply = place.directory->call(*server, sub_deliver, payload.body(), deadline);
    if (!reply) log_line("delivery to server " + std::to_string(server_id) + " failed");
    return reply;
}

std::optional<Delivered> accept_delivery(const WorkPlace& place, FrameReader& in,
                                         const Halves& halves, const std::string& ip) {
    if (!place.directory) return std::nullopt;
    // The payload is the kind and the body as a string.
    auto req = read_peer_request(in, halves, place.key, sub_deliver, 8 + max_delivery);
    if (!req) {
        log_line(ip + ": delivery without a valid proof");
        return std::nullopt;
    }
    // Knowing the secret is not enough: the caller must be the listed work server it claims.
    auto server = place.directory->listed_at(req->caller, ip);
    if (!server || server->text == group_server_text || req->caller == place.server_id) {
        log_line(ip + ": delivery from server " + std::to_string(req->caller) + " refused");
        return std::nullopt;
    }
    try {
        wsclient::BodyReader r(req->payload.data(), req->payload.size());
        Delivered d;
        d.caller = req->caller;
        int32_t kind = r.int32();
        if (kind < 1 || kind > static_cast<int32_t>(Delivery::offer_states)) return std::nullopt;
        d.kind = static_cast<Delivery>(kind);
        d.body = r.string();
        if (d.body.size() > max_delivery) return std::nullopt;
        return d;
    } catch (const wsclient::QZException&) {
        return std::nullopt;
    }
}

}  // namespace qzserver
