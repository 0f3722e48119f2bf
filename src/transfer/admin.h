// The work server's administration requests, each on a connection of its own, and the
// request for the group server's address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/qzmodule.h"

namespace transfer {

// 0 on success, -1 otherwise; a refusal's reason is shown under "错误".
int32_t admin_text(std::string_view text);               // 0x1000A
int32_t admin_kind(int16_t kind);                        // 7
int32_t admin_pair(int32_t a, int32_t b);                // 10
int32_t admin_mode(int32_t mode, int32_t a, int32_t b);  // 3 with mode 0 or 1
// 13: the server's statistics into record; its entries array is new (release_array).
int32_t server_statistics(qz_statistics* record);

struct GroupServerAddress {
    std::string address;
    int32_t port = 0;
    int32_t udp_port = 0;
};
// 14 on a new attached connection. A refusal throws QZException 0 with the server's reason;
// other failures throw their own QZException.
GroupServerAddress group_server_address();

}  // namespace transfer
