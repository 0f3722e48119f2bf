// The group client's background threads: find the group server, log in, load the group list,
// members and files, and listen for the server's UDP notifications. Each reports to a
// MessageTarget; a payload becomes the receiver's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "group/records.h"
#include "platform/clock.h"
#include "platform/messages.h"
#include "qzrt/dynamic.h"
#include "qzrt/sockets.h"
#include "qzrt/threads.h"
#include "transfer/admin.h"
#include "wsclient/messages.h"

namespace group {

// wParam of 2131, 2133 and 2135: the loaded list, owned by whoever holds the payload.
struct ListPayload : platform::Payload {
    explicit ListPayload(RecordList* l) : list(l) {}
    ~ListPayload() override { wsclient::free_record_list(&list); }
    RecordList* take() { return std::exchange(list, nullptr); }
    RecordList* list;
};

// wParam of 2130: the notification map.
using NotificationPayload = platform::PayloadOf<qzrt::CMapData>;

// Asks the work server for the group server's address until it answers, stores it as
// "groupserver_ip", "groupserver_port" and "groupserver_udpport", posts 2127 and ends. Any
// failure of a try, whatever it throws, waits 3 s and tries again.
class GetGroupAddrTh : public qzrt::IThread {
  public:
    using Fetch = std::function<transfer::GroupServerAddress()>;
    // The default fetch asks over a new connection attached to the session.
    explicit GetGroupAddrTh(platform::MessageTarget* target, Fetch fetch = {},
                            platform::Clock& clock = platform::system_clock());
    ~GetGroupAddrTh() override { stop(); }

  protected:
    void run() override;

  private:
    platform::MessageTarget* target_;
    Fetch fetch_;
    platform::Clock& clock_;
};

// Logs in to the group server every 3 seconds until it succeeds, then posts 2128.
class GroupLoginTh : public qzrt::IThread {
  public:
    explicit GroupLoginTh(platform::MessageTarget* target,
                          platform::Clock& clock = platform::system_clock());
    ~GroupLoginTh() override { stop(); }

  protected:
    void run() override;

  private:
    platform::MessageTarget* target_;
    platform::Clock& clock_;
};

// One load posted with its result: 2131 (group list), 2133 (members), 2135 (files).
class CLoadGroupInfoTh : public qzrt::IThread {
  public:
    explicit CLoadGroupInfoTh(platform::MessageTarget* target);
    ~CLoadGroupInfoTh() override { stop(); }

  protected:
    void run() override;

  private:
    platform::MessageTarget* target_;
};

class CLoadGroupUserTh : public qzrt::IThread {
  public:
    CLoadGroupUserTh(platform::MessageTarget* target, int group_id);
    ~CLoadGroupUserTh() override { stop(); }

  protected:
    void run() override;

  private:
    platform::MessageTarget* target_;
    int group_id_;
};

class CLoadGroupFileTh : public qzrt::IThread {
  public:
    CLoadGroupFileTh(platform::MessageTarget* target, int group_id);
    ~CLoadGroupFileTh() override { stop(); }

  protected:
    void run() override;

  private:
    platform::MessageTarget* target_;
    int group_id_;
};

// Keeps the UDP channel to the group server alive and turns its numbered notification
// frames into 2130, each delivered once and acknowledged. The server's address is resolved
// once, when the listener starts; only datagrams from that address and port are heard.
class BgServer : public qzrt::IThread {
  public:
    using Resolve = std::function<sockaddr_in(const std::string& host, std::uint16_t port)>;
    // resolve defaults to the socket layer's look-up; a failing one ends the thread.
    BgServer(platform::MessageTarget* target, std::string host, int port,
             platform::Clock& clock = platform::system_clock(), Resolve resolve = {});
    ~BgServer() override;

    int next_frame() const { return next_frame_.load(); }
    bool online() const { return online_.load(); }

    enum class Outcome { frame, relogin, timeout, rejected };

  protected:
    void run() override;

  private:
    Outcome receive();
    void handle_frame();
    void send(std::int16_t command, qzrt::CMapData& map);
    void acknowledge(int frame);

    platform::MessageTarget* target_;
    std::string host_;
    int port_;
    platform::Clock& clock_;
    Resolve resolve_;
    sockaddr_in server_{};
    qzrt::CUdpSock socket_;
    std::vector<std::string> received_;
    std::atomic<int> next_frame_{0};
    int64_t last_receive_ = -1;
    std::atomic<bool> online_{false};
};

}  // namespace group
