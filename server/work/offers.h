// Messages between users: chat messages and file offers, to users of this server or, through
// the directory, of another one; the sent-file records of the senders; and the states of the
// received files.
//
// A sent file (0x50014) is recorded only for a stored file of this server whose digest the
// sender names right. An offer (0x50015) names such a record of the sender; the recipient's
// server stores it as a t_recv_files row, whose id is the offer's send_msg_id, and queues the
// new-file notice 0x50013 with that id and the time. The sender's identity in every notice is
// the session's, whatever the client wrote. A row whose stored file is deleted on this server
// gets del_flag 1.
//
// Results of 0x50014 and 0x50015: 0 accepted, 1 refused (unknown file, record or recipient),
// 2 the recipient's server could not be reached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/net/wire.h"
#include "server/work/chat_history.h"
#include "server/work/relay.h"
#include "server/work/sent_offers.h"
#include "server/work/work_context.h"

namespace qzserver {

class Offers {
  public:
    explicit Offers(const WorkPlace& place);

    // The requests of a logged-in user; false when the connection is to be closed.
    bool register_sent_file(const Requester& r, FrameReader& in);  // 0x50014
    bool deliver_offer(const Requester& r, FrameReader& in);       // 0x50015
    bool set_state(const Requester& r, FrameReader& in);           // 0x5000E
    bool chat(const Requester& r, FrameReader& in);                // 0x50001

    // A delivery from another work server; the reply payload, or nothing to refuse it.
    std::optional<std::string> receive(const Delivered& d);

    // Queues a notice body for a user of this server; false when the queue is full.
    bool queue(const UserKey& to, const std::string& body);

    // The delivered messages of this server's users.
    ChatHistory& history() { return history_; }
    // The offers this server's users made, with their recipients.
    SentOffers& sent() { return sent_; }

  private:
    struct Offer;
    std::optional<int32_t> store_offer(const Offer& o);
    std::optional<int32_t> store_chat(int32_t to_server, const UserKey& to,
                                      const std::string& body);

    WorkPlace place_;
    ChatHistory history_;
    SentOffers sent_;
};

}  // namespace qzserver
