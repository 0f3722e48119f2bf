/*
 * Keeps the list of registered servers in memory and serves it over framed connections. The
 * listener passes each connection to serve(), which answers list requests, one successful
 * registration and the keep-alives that follow it. enrol() checks the proof and adds the entry;
 * serve() removes it when the loop ends. The map is shared between connections and guarded by a
 * mutex.
 */
#include "server/directory/sync_server.h"

#include <map>
#include <mutex>

#include "server/net/directory_link.h"
#include "server/net/listener.h"
#include "server/net/log.h"
#include "server/net/peer_link.h"
#include "server/net/wire.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"

namespace qzserver {

namespace {

class Directory {
  public:
    Directory(std::string key, const ConnectionLimits& limits)
        : key_(std::move(key)), limits_(limits) {}

    void serve(int socket, Admission::Ticket& ticket) {
        const std::string& ip = ticket.ip();
        set_timeouts(socket, 30, 30);
        FrameReader in(socket, 64 * 1024, FrameTime{limits_.frame_time});
        int32_t registered = 0;
        bool has_id = false;
        try {
            Halves h = accept_handshake(socket, in);
            while (true) {
                // Empty frames are skipped, so the code below is read from a frame that has
                // content.
                do {
                    in.next_frame();
                } while (in.frame_size() == 0);
                int32_t code = in.int32();
                // Keep-alives count once the connection has registered; before that the same code
                // fails the next test and ends the connection.
                if (code == 0x5001A && has_id) {
                    if (!Reply().int32(1).send(socket, 64)) break;
                    continue;
                }
                if (code != 1) break;
                int16_t sub = in.int16();
                if (sub == 6) {
                    Reply r;
                    put_directory(r, list());
                    if (!r.send(socket, 64 * 1024)) break;
                } else if (sub == sub_register && !has_id) {
                    int32_t status = enrol(socket, ip, h, in, registered);
                    has_id = status == status_ok;
                    if (has_id) {
                        ticket.proven();
                        // Raises the first limit from 30 to 60 seconds, since a registered server
                        // is silent between keep-alives.
                        set_timeouts(socket, registration_timeout, 30);
                    }
                    if (!has_id) break;
                } else {
                    break;
                }
            }
        } catch (const WireError& e) {
            log_line(ip + ": " + e.what());
        } catch (const StreamAbort&) {
        } catch (const wsclient::QZException&) {
        }
        // Without has_id nothing is erased: a connection refused with status_in_use must not
        // remove the entry of the one that holds the id.
        if (has_id) {
            std::lock_guard lock(mutex_);
            servers_.erase(registered);
            log_line("server " + std::to_string(registered) + " left");
        }
    }

  private:
    int32_t enrol(int socket, const std::string& ip, const Halves& h, FrameReader& in,
                  int32_t& id_out) {
        auto req = read_peer_request(in, h, key_, sub_register);
        // Stays refused unless the whole body parses and the checks pass, so a truncated body,
        // which throws, is still answered with a refusal.
        int32_t status = status_refused;
        ServerEntry e;
        if (req) {
            try {
                wsclient::BodyReader r(req->payload.data(), req->payload.size());
                e.id = req->caller;
                e.name = r.string();
                e.ip = r.string();
                // The wire field is signed: port 40000 arrives as -25536 and the cast restores it.
                e.port = static_cast<uint16_t>(r.int16());
                e.port2 = static_cast<uint16_t>(r.int16());
                e.text = r.string();
                // A server bound to a wildcard cannot name a usable address, so the one its
                // connection comes from is listed.
                if (is_wildcard(e.ip)) e.ip = ip;
                // One lock covers the lookup and the insert, so two connections cannot both claim
                // an id. It ends with the try block, before the reply is sent, so a slow peer does
                // not hold up the others.
                std::lock_guard lock(mutex_);
                if (e.id <= 0 || e.port == 0) {
                    status = status_refused;
                } else if (servers_.count(e.id)) {
                    status = status_in_use;
                } else {
                    servers_[e.id] = e;
                    status = status_ok;
                }
            } catch (const wsclient::QZException&) {
            }
        } else {
            log_line(ip + ": registration without a valid proof");
        }
        send_peer_reply(socket, h, key_, sub_register, status, {});
        if (status == status_ok) {
            id_out = e.id;
            log_line("server " + std::to_string(e.id) + " registered at " + e.ip + ":" +
                     std::to_string(e.port));
        }
        return status;
    }

    // Returns a copy in ascending id order, so the caller can send it without holding the lock.
    std::vector<ServerEntry> list() {
        std::lock_guard lock(mutex_);
        std::vector<ServerEntry> out;
        for (const auto& [id, e] : servers_) out.push_back(e);
        return out;
    }

    std::string key_;
    const ConnectionLimits limits_;
    std::mutex mutex_;
    std::map<int32_t, ServerEntry> servers_;
};

}  // namespace

int run_sync(const SyncOptions& o) {
    // Declared before the listener, so it is destroyed after it; the handler below holds a
    // reference to it.
    Directory directory(load_deployment_key(o.data / "directory.key"), o.connections);
    Listener listener(o.host, o.port, o.connections);
    announce(listener.host(), listener.port());
    listener.run(Listener::TicketHandler(
        [&](int socket, Admission::Ticket& ticket) { directory.serve(socket, ticket); }));
    return 0;
}

}  // namespace qzserver
