/*
 * Implements both ends of a proven call between servers. A handshake swaps 8 random bytes each
 * way; request and reply then each carry an HMAC, keyed with the deployment key, over those
 * halves, the sub-command and the content. The calling side runs offer_handshake and then
 * peer_call; the answering side runs accept_handshake, read_peer_request and send_peer_reply.
 * Proofs match only while both sides hold the same Halves, call count included. fetch_directory
 * needs the handshake but no proof.
 */
#include "server/net/peer_link.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "server/net/crypto.h"
#include "wsclient/frame.h"

namespace qzserver {

namespace {
// Replies are taken in frames of up to 1,048,576 bytes, larger than the 65,536 this side sends.
constexpr uint32_t max_peer_frame = 1 << 20;
// Calls go out in frames every peer takes before it knows the caller.
constexpr uint32_t peer_send_frame = 64 * 1024;
constexpr int peer_timeout = 10;

// Borrows Reply as the encoder, so numbers enter a proof in big-endian order, as on the wire.
std::string be32(int32_t v) {
    Reply r;
    r.int32(v);
    return r.body();
}

// The first call on a connection is proven as a single call always was.
std::string numbered(const Halves& h) {
    // Call 0 adds nothing; call 1 adds five bytes, "#" and 00 00 00 01.
    return h.call == 0 ? std::string() : "#" + be32(static_cast<int32_t>(h.call));
}
}  // namespace

std::string load_deployment_key(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("cannot read " + file.string());
    // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600
    // leaves 0.
    if (st.st_mode & 077)
        throw std::runtime_error(file.string() + " may be read by others; make it mode 0600");
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    // Only the first line counts, without its newline. A file that could not be opened leaves text
    // empty and ends here as well.
    if (text.size() < 32) throw std::runtime_error(file.string() + " holds no deployment key");
    return text;
}

std::string request_proof(const std::string& key, int16_t sub, const Halves& h, int32_t caller,
                          const std::string& payload) {
    // The sub-command is widened to four bytes here though the wire carries two: 0x7001 enters as
    // 00 00 70 01. The label differs from the one in reply_proof, so a request's proof cannot be
    // played back as a reply's.
    return hmac_sha256(key, "qz-peer-request" + be32(sub) + h.client + h.server + numbered(h) +
                                be32(caller) + payload);
}

std::string reply_proof(const std::string& key, int16_t sub, const Halves& h, int32_t status,
                        const std::string& payload) {
    return hmac_sha256(key, "qz-peer-reply" + be32(sub) + h.client + h.server + numbered(h) +
                                be32(status) + payload);
}

Halves accept_handshake(int socket, FrameReader& reader) {
    // Fetching the frame explicitly lets its size be checked before a byte is used; bytes() alone
    // would also accept 8 bytes from a longer frame or from several short ones.
    reader.next_frame();
    if (reader.frame_size() != 8)
        throw WireError("handshake frame of " + std::to_string(reader.frame_size()) + " bytes");
    Halves h;
    h.client.resize(8);
    reader.bytes(h.client.data(), 8);
    h.server = random_bytes(8);
    if (!Reply().raw(h.server).send(socket, 8)) throw WireError("handshake reply not sent");
    return h;
}

std::optional<Halves> offer_handshake(int socket) {
    Halves h;
    h.client = random_bytes(8);
    if (!Reply().raw(h.client).send(socket, 8)) return std::nullopt;
    char buf[8];
    if (wsclient::recv_frame(socket, buf, sizeof buf) != 8) return std::nullopt;
    h.server.assign(buf, 8);
    return h;
}

std::optional<PeerReply> peer_call(int socket, const Halves& h, const std::string& key, int16_t sub,
                                   int32_t caller, const std::string& payload) {
    Reply r;
    r.int32(1).int16(sub).int32(caller).string(payload).string(
        request_proof(key, sub, h, caller, payload));
    if (!r.send(socket, peer_send_frame)) return std::nullopt;
    try {
        FrameReader in(socket, max_peer_frame);
        PeerReply reply;
        reply.status = in.int32();
        reply.payload = in.string(peer_payload_limit);
        std::string proof = in.string(64);
        // Status and payload arrive ahead of the proof that covers them, so neither leaves this
        // function until the comparison has passed.
        if (!equal_secret(proof, reply_proof(key, sub, h, reply.status, reply.payload)))
            return std::nullopt;
        return reply;
    } catch (const WireError&) {
        // After a broken or aborted reply the position in the stream is unknown, so the caller has
        // to close the socket rather than reuse it.
        return std::nullopt;
    } catch (const StreamAbort&) {
        return std::nullopt;
    }
}

std::optional<PeerRequest> read_peer_request(FrameReader& reader, const Halves& h,
                                             const std::string& key, int16_t sub,
                                             size_t max_payload) {
    PeerRequest req;
    req.caller = reader.int32();
    req.payload = reader.string(max_payload);
    std::string proof = reader.string(64);
    // The call has been read to its end by now, so a refusal can still be sent on the connection.
    // An empty key refuses every request before any proof is computed.
    if (key.empty() || !equal_secret(proof, request_proof(key, sub, h, req.caller, req.payload)))
        return std::nullopt;
    return req;
}

bool send_peer_reply(int socket, const Halves& h, const std::string& key, int16_t sub,
                     int32_t status, const std::string& payload) {
    Reply r;
    // Without a key the proof goes out as an empty string, which keeps the reply at its three
    // fields.
    r.int32(status).string(payload).string(key.empty() ? std::string()
                                                       : reply_proof(key, sub, h, status, payload));
    return r.send(socket, peer_send_frame);
}

void put_directory(Reply& r, const std::vector<ServerEntry>& servers) {
    r.int32(static_cast<int32_t>(servers.size()));
    for (const auto& s : servers) {
        r.int32(s.id).string(s.name).string(s.ip).string(s.text);
        // Ports above 32767 travel as negative numbers and are restored by the cast in
        // fetch_directory: 40000 goes out as -25536 and comes back as 40000.
        r.int16(static_cast<int16_t>(s.port)).int16(static_cast<int16_t>(s.port2));
    }
}

void wait_at_most(int socket, std::chrono::microseconds wait) {
    // A zero timeval would mean no time-out at all, hence the floor of 1000 microseconds. A wait
    // of 1,500,000 becomes 1 s and 500,000 us.
    const auto us = std::max<int64_t>(wait.count(), 1000);
    timeval t{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

std::optional<std::vector<ServerEntry>> fetch_directory(
    const std::string& host, uint16_t port, std::optional<std::chrono::milliseconds> within) {
    const auto until = std::chrono::steady_clock::now() + within.value_or(std::chrono::seconds(0));
    int fd = within ? connect_within(host, port, *within) : connect_to(host, port, peer_timeout);
    if (fd < 0) return std::nullopt;
    if (within) {
        // The connect took its share: the exchange waits only for the rest.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        wait_at_most(fd, left);
    }
    std::optional<std::vector<ServerEntry>> out;
    try {
        // The halves are dropped, since this request carries no proof; its 6 bytes fit one frame.
        if (offer_handshake(fd) && Reply().int32(1).int16(6).send(fd, 64)) {
            FrameReader in(fd, max_peer_frame);
            int32_t count = in.int32();
            // A count outside 0 to 10000 leaves the result empty, whereas 0 gives an empty list,
            // which callers can tell from a failure.
            if (count >= 0 && count <= 10000) {
                std::vector<ServerEntry> list;
                for (int32_t i = 0; i < count; ++i) {
                    ServerEntry e;
                    e.id = in.int32();
                    e.name = in.string(256);
                    e.ip = in.string(64);
                    e.text = in.string(256);
                    e.port = static_cast<uint16_t>(in.int16());
                    e.port2 = static_cast<uint16_t>(in.int16());
                    list.push_back(std::move(e));
                }
                // Set only once each entry has been read, so an error halfway returns nothing
                // instead of a partial list.
                out = std::move(list);
            }
        }
    } catch (const WireError&) {
    } catch (const StreamAbort&) {
    }
    ::close(fd);
    return out;
}

}  // namespace qzserver
