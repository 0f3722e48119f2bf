// The one-to-one messages this server delivered, kept for each of its own users who sent or
// received them, so that a user can read a conversation back. Only the session's own user's
// conversations are ever answered: a request names the other party, never the owner.
//
// The request rides on 0x50020 (the string list, slot 88) with a = "qz.history", b = the
// other party as "server<TAB>division<TAB>user id" and no texts; the answer is one text per
// message, oldest first, "time<TAB>1 when the owner sent it, else 0<TAB>content as hex", of
// the latest max_history_answer messages. An unreadable b gets no texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/database.h"
#include "server/work/sessions.h"

namespace qzserver {

inline constexpr std::string_view history_request = "qz.history";
inline constexpr int64_t max_history_answer = 500;

struct ChatParty {
    int32_t server_id = 0;
    std::string division;
    int32_t user_id = 0;
};

class ChatHistory {
  public:
    explicit ChatHistory(Database& db);
    // One message of owner's conversation with partner.
    void keep(const UserKey& owner, const ChatParty& partner, bool sent, int32_t time,
              const std::string& content);
    // The texts of the answer for owner; partner as b of the request.
    std::vector<std::string> answer(const UserKey& owner, std::string_view partner);

  private:
    Database& db_;
};

}  // namespace qzserver
