// The sender's view of its offers: whom each stored file was offered to and how far each
// recipient got with it (0 new, 1 notified, 2 downloaded). The recipients' rows live on
// their own servers; this server keeps a record of every offer it delivered for one of its
// users and reads the states where they are: from its own table for its own users, by
// asking the recipients' servers for the others (all at once, within a time limit; a server
// that does not answer leaves the state last read).
//
// The request rides on 0x50020 (the string list, slot 88) with a = "qz.sent", b = a stored
// file id in decimal (empty: every file) and no texts. Only the session user's own offers
// are answered, the latest max_sent_answer of them, newest first, one text each:
// "file id<TAB>recipient's server<TAB>division<TAB>user id<TAB>state<TAB>time<TAB>name"
// (the name, GBK, is the rest of the text).
//
// Between servers (relay.h), offer_states: int32 N, N × int32 record id (the send_msg_id the
// recipient's server gave). Reply: N × int32, the record's state, -1 for a record that is
// not one of the caller's offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/work/relay.h"
#include "server/work/sessions.h"
#include "server/work/work_context.h"

namespace qzserver {

inline constexpr std::string_view sent_offers_request = "qz.sent";
inline constexpr int64_t max_sent_answer = 500;

struct OfferRecipient {
    int32_t server_id = 0;
    std::string division;
    int32_t user_id = 0;
    std::string name;  // GBK, as the sender named the recipient
};

class SentOffers {
  public:
    explicit SentOffers(const WorkPlace& place);

    // An offer of owner's stored file_id was accepted for to; record_id is its row there.
    void record(const UserKey& owner, int32_t file_id, const OfferRecipient& to, int32_t record_id,
                int32_t time);
    // The texts of the answer for owner; file as b of the request.
    std::vector<std::string> answer(const UserKey& owner, std::string_view file);
    // An offer_states call: the reply payload, or nothing to refuse it.
    std::optional<std::string> receive(const Delivered& d);

  private:
    WorkPlace place_;
};

}  // namespace qzserver
