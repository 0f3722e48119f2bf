// The requests of logged-in users beyond sessions, polling and SQL: messages and file offers
// (offers.h), friend presence, the plain list and status requests, keyed messages, and the
// administration family. What the client leaves to the server means here:
//
//   0x50003  list servers: (id, name, port) of this server and every work server listed.
//   0x50004  list by key: (code, name) of this server's divisions whose level is key.
//   0x50005  list by filter (a, s, b, c, d): users of division s, or of every division for
//            an empty s, whose user type is a (-1: any): (user id, user type, online 0/1,
//            user code, user name); b, c and d are not used. 0x50004 and 0x50005 also
//            answer a foreign access of a user confirmed by that user's server.
//   0x50006  presence (s, v): the friends of user v of division s, which must be the
//            requester (anyone else gets an empty list): (server id, division, user id,
//            online 0/1), friends of other servers as their servers say (presence.h).
//   0x50007  queued for a user's online friends on this server and the other work servers
//            when the user logs in (1) or out (0).
//   0x50008  (record id, flag): sets del_flag of one of the requester's received offers; 1.
//   0x50010  (state): how many of the requester's received offers are in that state.
//   0x50016  (state, s): ids of the requester's received offers in that state whose sender's
//            division begins with s, as many as one answer holds.
//   0x50020  (a, b, codes): the names of the divisions with those codes (empty when unknown);
//            with a = "qz.history" the session user's conversation with b (chat_history.h);
//            with a = "qz.sent" the recipients of the session user's offers (sent_offers.h).
//   keyed    code 0x50030 stores the pairs as the requester's notes (qz_note); any other
//            code is refused with a reason.
//   0x50021  (md5, file id): facts of a file stored here, for a session or for a foreign
//            access of a user confirmed by that user's server: name, md5, owner's division,
//            upload time, size, type, this server's name, "", "".
//   0x5001C  (division, user id): 1 when that user is online here, 0 otherwise.
//   0x5001E  1, the server's clock and the number of live sessions.
//   0x5001F  0x5001F when the database answers.
//   14       the group server's address, from the directory entry marked "group" (its port
//            and its UDP port as second port).
// Administration (only for administrators; others are refused with a reason):
//   0x1000A  (text): stores text as the server's notice (sys_config "notice").
//   7        (kind): 1 queues the files-changed notice 0x50012 for every online user;
//            2 queues a forced logout 0x5001D for every online user who is no administrator.
//   10       (user id, what): for a user of this server: 1 forced logout 0x5001D, 2 files
//            changed 0x50012, 3 files changed 0x60007.
//   3        (0 or 1, user id, unused): 0 disables the account, 1 enables it.
//   13       statistics: slot 0 server id, 1 live sessions, 2 accounts, 3 divisions, 4 stored
//            files, 5 received offers, 6 sent files, 7 waiting notices, 8 to 22 zero; one
//            entry per division (name, accounts, online, received offers); four zeros.
#pragma once

#include <cstdint>
#include <optional>

#include "server/net/wire.h"
#include "server/work/offers.h"
#include "server/work/presence.h"
#include "server/work/relay.h"
#include "server/work/work_context.h"

namespace qzserver {

class UserRequests {
  public:
    explicit UserRequests(const WorkPlace& place);

    // Serves code when it is one of these requests: whether the connection stays open.
    // Nothing when the code is not one of them.
    std::optional<bool> serve(int32_t code, const Requester& r, FrameReader& in);

    // A delivery call from another work server (session sub-command sub_deliver).
    bool serve_delivery(int socket, const std::string& ip, const Halves& halves, FrameReader& in);

    // Presence notices to the user's online friends.
    void logged_in(const UserKey& user);
    void logged_out(const UserKey& user);

  private:
    bool is_admin(const Requester& r);
    bool list_servers(const Requester& r);
    bool keyed_list(const Requester& r, FrameReader& in);
    bool list_query(const Requester& r, FrameReader& in);
    bool offer_flag(const Requester& r, FrameReader& in);
    bool offer_count(const Requester& r, FrameReader& in);
    bool offer_ids(const Requester& r, FrameReader& in);
    bool string_list(const Requester& r, FrameReader& in);
    bool keyed(const Requester& r, int32_t code, FrameReader& in);
    bool file_info(const Requester& r, FrameReader& in);
    bool user_online(const Requester& r, FrameReader& in);
    bool clock(const Requester& r);
    bool health(const Requester& r);
    bool group_address(const Requester& r);
    bool admin_notice(const Requester& r, FrameReader& in);
    bool admin_broadcast(const Requester& r, FrameReader& in);
    bool admin_user_notice(const Requester& r, FrameReader& in);
    bool admin_account(const Requester& r, FrameReader& in);
    bool statistics(const Requester& r);

    WorkPlace place_;
    Offers offers_;
    Presence presence_;
};

}  // namespace qzserver
