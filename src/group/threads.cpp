/*
 * Runs the group client's blocking network work on background threads and hands the outcomes to a
 * message target. The address and login workers repeat their attempt with a pause until one
 * succeeds, while the three loaders run once and post the list together with the result code. The
 * UDP listener has a single loop that sends keep-alives, lets receive() check a datagram and leave
 * it in received_, and then has handle_frame() number, acknowledge and deliver it.
 */
#include "group/threads.h"

#include <arpa/inet.h>

#include <cstring>
#include <exception>
#include <limits>

#include "group/keys.h"
#include "group/operations.h"
#include "group/requests.h"
#include "qzrt/errors.h"
#include "qzrt/udp.h"
#include "wsclient/config_store.h"
#include "wsclient/connection.h"
#include "wsclient/errors.h"
#include "wsclient/frame.h"
#include "wsclient/session.h"

namespace group {

namespace {

// Sleeps in short steps so that a stop request is seen soon.
void pause(qzrt::IThread& t, platform::Clock& clock, int ms) {
    // The stop flag is checked before each 100 ms step, so ms is rounded up to whole steps: 3000
    // gives 30 sleeps, 250 gives three, and zero gives none.
    for (int slept = 0; slept < ms && !t.stopping(); slept += 100) clock.sleep_ms(100);
}

std::string lower_ascii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string config_value(const char* key) {
    auto* config = wsclient::current_config();
    return config ? config->get(key, "") : std::string();
}

}  // namespace

GetGroupAddrTh::GetGroupAddrTh(platform::MessageTarget* target, Fetch fetch, platform::Clock& clock)
    : IThread("GetGroupAddrTh", true),
      target_(target),
      fetch_(fetch ? std::move(fetch) : Fetch(transfer::group_server_address)),
      clock_(clock) {}

void GetGroupAddrTh::run() {
    while (!stopping()) {
        try {
            transfer::GroupServerAddress a = fetch_();
            // The program may be ending while the answer came: the store must not go
            // away under the writes.
            const bool stored = wsclient::with_current_config([&](wsclient::ConfigStore& c) {
                c.set("groupserver_ip", a.address);
                c.set("groupserver_port", std::to_string(a.port));
                c.set("groupserver_udpport", std::to_string(a.udp_port));
            });
            // Throwing here joins the retry path below, so the message is posted only after all
            // three values have been set.
            if (!stored) throw std::runtime_error("GetGroupAddrTh: no configuration");
            target_->post(platform::msg_group_address_stored);
            return;
        } catch (...) {
            // An aborted reply, a refusal, a broken connection: all are tried again.
        }
        pause(*this, clock_, 3000);
    }
}

GroupLoginTh::GroupLoginTh(platform::MessageTarget* target, platform::Clock& clock)
    : IThread("GroupLoginTh", true), target_(target), clock_(clock) {}

void GroupLoginTh::run() {
    // Read once before the loop, so retries use these values even if the configuration changes
    // meanwhile.
    const std::string sid = config_value("workserver_id"), dcode = config_value("division"),
                      dname = config_value("division_name"), id = config_value("user_id"),
                      code = config_value("user_code"), name = config_value("user_name");
    while (!stopping()) {
        if (group_login(sid, dcode, dname, id, code, name)) {
            target_->post(platform::msg_group_login_done);
            return;
        }
        pause(*this, clock_, 3000);
    }
}

CLoadGroupInfoTh::CLoadGroupInfoTh(platform::MessageTarget* target)
    : IThread("CLoadGroupInfoTh", true), target_(target) {}

void CLoadGroupInfoTh::run() {
    // A stop seen here skips the load; once the load has begun, its result is posted even if a
    // stop came meanwhile.
    if (stopping()) return;
    // Starts as null so that the payload gets a defined pointer even if the load leaves it
    // untouched.
    RecordList* list = nullptr;
    int result = loadGroupInfo(&list);
    target_->post(platform::msg_group_list_loaded, std::make_unique<ListPayload>(list), result);
}

CLoadGroupUserTh::CLoadGroupUserTh(platform::MessageTarget* target, int group_id)
    : IThread("CLoadGroupUserTh", true), target_(target), group_id_(group_id) {}

void CLoadGroupUserTh::run() {
    if (stopping()) return;
    RecordList* list = nullptr;
    int result = loadGroupUser(group_id_, &list);
    target_->post(platform::msg_group_members_loaded, std::make_unique<ListPayload>(list), result);
}

CLoadGroupFileTh::CLoadGroupFileTh(platform::MessageTarget* target, int group_id)
    : IThread("CLoadGroupFileTh", true), target_(target), group_id_(group_id) {}

void CLoadGroupFileTh::run() {
    if (stopping()) return;
    RecordList* list = nullptr;
    int result = loadGroupFile(group_id_, &list);
    target_->post(platform::msg_group_files_loaded, std::make_unique<ListPayload>(list), result);
}

// The UDP listener.

BgServer::BgServer(platform::MessageTarget* target, std::string host, int port,
                   platform::Clock& clock, Resolve resolve)
    : IThread("BgServer", false),
      target_(target),
      host_(std::move(host)),
      port_(port),
      clock_(clock),
      resolve_(resolve ? std::move(resolve) : Resolve([](const std::string& h, std::uint16_t p) {
          sockaddr_in a{};
          qzrt::set_address(h.c_str(), p, a);
          return a;
      })) {}

BgServer::~BgServer() {
    // The stop belongs in this body because run() uses the socket and other members, which are
    // destroyed after it.
    stop();
}

void BgServer::send(std::int16_t command, qzrt::CMapData& map) {
    std::uint8_t buffer[2048];
    qzrt::send_package(socket_, server_, command, &map, buffer, sizeof buffer);
}

void BgServer::acknowledge(int frame) {
    qzrt::CMapData ack{{"session", session_text()}, {"msgframeid", std::to_string(frame)}};
    send(4, ack);
}

void BgServer::run() {
    // Sending and the sender check in receive() both rely on server_, so it is filled before the
    // loop.
    server_ = resolve_(host_, static_cast<std::uint16_t>(port_));
    int64_t last_send = 0;
    bool sent = false;
    while (!stopping()) {
        int64_t now = clock_.now_seconds();
        // The first keep-alive goes out at once, later ones after more than 5 s without a
        // keep-alive or an accepted frame: with last_send 100 and last_receive_ 103, the next is
        // due at second 109.
        if (!sent || now - std::max(last_receive_, last_send) > 5) {
            // Silence is judged only when a keep-alive is due, and clearing online_ limits the
            // message to one per outage. After a last frame at second 100, the check at 106 passes
            // and the one at 112 reports silence.
            if (online_ && now - last_receive_ > 10) {
                online_ = false;
                target_->post(platform::msg_group_server_silent);
            }
            qzrt::CMapData keep_alive{{"session", session_text()}};
            send(3, keep_alive);
            last_send = clock_.now_seconds();
            sent = true;
        }
        Outcome outcome = receive();
        // Timeouts and rejected datagrams leave last_receive_ alone, so stray traffic does not
        // keep the channel online.
        if (outcome == Outcome::frame || outcome == Outcome::relogin) {
            if (!online_) {
                online_ = true;
                target_->post(platform::msg_group_server_back);
            }
            if (outcome == Outcome::relogin)
                target_->post(platform::msg_group_relogin);
            else
                handle_frame();
            last_receive_ = clock_.now_seconds();
        }
    }
}

BgServer::Outcome BgServer::receive() {
    try {
        // The half-second limit lets run() look at the stop flag and the keep-alive timer even
        // when nothing arrives.
        if (!clock_.wait_readable(socket_.handle(), 500)) return Outcome::timeout;
        socket_.setrecvtimeo(500);
        std::uint8_t buffer[4096] = {};
        sockaddr_in from{};
        std::size_t n = socket_.recvfrom(buffer, sizeof buffer, &from);

        // Only the group server speaks on this channel, from the address it was asked at.
        if (from.sin_addr.s_addr != server_.sin_addr.s_addr || from.sin_port != server_.sin_port)
            return Outcome::rejected;

        qzrt::CInStreamBuf in(buffer, n);
        qzrt::IStreamReader r(&in);
        qzrt::CUdpPackage package;
        package.deserialize(r);
        const int command = package.command();
        // Decided before the payload is looked at, so this command needs neither a map nor a frame
        // number.
        if (command == 5) return Outcome::relogin;
        if (command != 2 && command != 3) return Outcome::rejected;
        auto* map = dynamic_cast<qzrt::CMapData*>(package.payload());
        if (!map) return Outcome::rejected;
        // Laid out as command, key, value, key, value, which is how handle_frame() reads it back:
        // pairs start at index 1.
        std::vector<std::string> received{std::to_string(command)};
        bool numbered = false, seen = false;
        for (const auto& [k, v] : *map) {
            received.push_back(k);
            received.push_back(v);
            // Only the first key that matches in any letter case counts, in step with
            // handle_frame(), where the first of two equal lower-case keys is kept.
            if (!seen && lower_ascii(k) == "msgframeid") {
                seen = true;
                try {
                    // The next frame's number must fit as well. A negative number is an
                    // old frame: acknowledged and dropped like any other.
                    const int id = qzrt::convert<int>(v);
                    numbered = id < std::numeric_limits<int>::max();
                } catch (const qzrt::bad_convert&) {
                }
            }
        }
        // A frame without a usable number cannot be acknowledged: drop it, keep listening.
        if (!numbered) return Outcome::rejected;
        received_ = std::move(received);
        return Outcome::frame;
    } catch (const qzrt::timeout_error&) {
        return Outcome::timeout;
    } catch (const std::exception&) {
        return Outcome::rejected;
    }
}

void BgServer::handle_frame() {
    const int command = qzrt::convert<int>(received_.at(0));
    auto map = std::make_unique<qzrt::CMapData>();
    for (std::size_t i = 1; i + 1 < received_.size(); i += 2) {
        map->emplace(lower_ascii(received_[i]),
                     received_[i + 1]);  // the first of two equal keys stays
    }
    // receive() accepts a frame only after finding and converting this key, so it is present and
    // numeric here.
    const int n = qzrt::convert<int>(map->at("msgframeid"));
    // A number ahead of the counter moves it forward, so a gap is skipped and not waited for. With
    // next_frame_ at 5, notification 8 raises it to 8, is delivered and leaves 9; a repeat of 8 is
    // then old.
    if (n > next_frame_) next_frame_ = n;
    // Command 3 ends here: its number may raise the counter but does not use it up, so a
    // notification with the same number is still delivered.
    if (command != 2) return;
    if (n == next_frame_) {
        next_frame_ = n + 1;
        acknowledge(n);
        target_->post(platform::msg_group_notification,
                      std::make_unique<NotificationPayload>(std::move(*map)));
    } else {
        // UDP may lose an acknowledgement, so an old frame is acknowledged again without a second
        // post.
        acknowledge(n);
    }
}

}  // namespace group
