// The codes and limits of the requests UserRequests serves (user_requests.h), shared by the
// files that serve them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/text.h"

namespace qzserver::user_requests {

// code_keyed_first and code_keyed_last bound an inclusive range of 16 codes, 0x50030 to 0x5003F,
// and code_keyed_notes is the first of them. UserRequests::serve tests the range only in its
// default branch, so a code of the range given its own case there would no longer reach keyed.
constexpr int32_t code_chat = 0x50001, code_list_servers = 0x50003, code_keyed_list = 0x50004,
                  code_list_query = 0x50005, code_presence_query = 0x50006,
                  code_offer_flag = 0x50008, code_state = 0x5000E, code_offer_count = 0x50010,
                  code_files_changed = 0x50012, code_register = 0x50014, code_deliver = 0x50015,
                  code_offer_ids = 0x50016, code_request_116 = 0x5001C,
                  code_forced_logout = 0x5001D, code_request_117 = 0x5001E,
                  code_request_118 = 0x5001F, code_string_list = 0x50020, code_file_info = 0x50021,
                  code_files_changed_2 = 0x60007, code_keyed_first = 0x50030,
                  code_keyed_notes = 0x50030, code_keyed_last = 0x5003F;
constexpr int32_t code_admin_text = 0x1000A, code_admin_text_ok = 0x1000B,
                  code_admin_text_refused = 0x1000C;
constexpr int32_t code_admin_mode = 3, code_admin_kind = 7, code_admin_pair = 10,
                  code_statistics = 13, code_group_address = 14;

// The keys of keyed messages may be four times this long, 256.
constexpr size_t max_code = 64;
constexpr size_t max_text = 4096;
// Bounds the counts a request may announce as well as the rows a list query returns.
constexpr int32_t max_list_items = 10000;

// Takes UTF-8, as the literals in the sources are, and returns GBK.
inline std::string reason(const char* utf8) {
    return platform::gbk(utf8);
}

}  // namespace qzserver::user_requests
