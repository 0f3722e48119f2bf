// What the request handlers outside the core of the work role share with it: the stores,
// the live sessions, the tie to the directory, and who is asking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/net/directory_link.h"
#include "server/store/scopes.h"
#include "server/work/accounts.h"
#include "server/work/notices.h"
#include "server/work/sessions.h"

namespace qzserver {

struct WorkPlace {
    Scopes& scopes;
    Accounts& accounts;
    Notices& notices;
    Sessions& sessions;
    DirectoryLink* directory;  // null without a directory
    const std::string& key;    // the deployment secret (empty without a directory)
    int32_t server_id;
    const std::string& server_name;
};

// The connection a request arrives on, as far as the handlers care.
struct Requester {
    int socket = -1;
    std::string ip;
    uint32_t max_trans = 1024;  // the largest reply frame the client holds a buffer for
    // The logged-in user of a session or attached connection; null otherwise.
    std::shared_ptr<Session> session;
    // A foreign access granted for a user of another server (sub-command 8).
    std::optional<UserKey> foreign_user;
    int32_t foreign_server = 0;
};

}  // namespace qzserver
