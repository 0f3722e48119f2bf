// The people of the network as the servers list them: the work servers (slot 62), the
// divisions a server serves (slot 63 by level) and the users of a division (slot 64). The own
// server is asked on a connection attached to the session (slot 52), another server on a
// connection opened for the own user (slot 84). Texts stay GBK as the servers send them.
#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "qzmodule.h"

namespace qzkit {

struct ServerItem {
    int32_t id = 0;
    std::string name;
};

struct DivisionItem {
    std::string code;
    std::string name;
};

struct PersonItem {
    int32_t server_id = 0;
    int32_t user_id = 0;
    int32_t user_type = 0;
    bool online = false;
    std::string division;  // code
    std::string division_name;
    std::string user_code;
    std::string user_name;
};

class Directory {
  public:
    // The own server's number ("workserver_id").
    static int32_t own_server();
    // Every work server of the directory, the own one first; at least the own one.
    std::vector<ServerItem> servers();
    // The divisions server serves, by level then code; empty when it cannot be asked.
    std::vector<DivisionItem> divisions(int32_t server);
    // The users of division, with the division's name from names when it is there.
    std::vector<PersonItem> people(int32_t server, const std::string& division,
                                   const std::vector<DivisionItem>& names = {});

  private:
    qz_connection* connect(int32_t server);
};

// Whether person's user code or name contains query (letters in any case).
bool matches(const PersonItem& person, const QString& query);

}  // namespace qzkit
