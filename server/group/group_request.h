// Reading a group request's body into the store's plain values. Every text is checked
// against its limit first; what the client's rules would never send ends the connection.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "qzrt/dynamic.h"
#include "server/group/group_store.h"

namespace qzserver {

// A request the client's rules would never send: the connection ends.
struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr size_t max_text = 256;  // names, codes, bulletins, file names

int32_t number(const std::string& text);
const std::string& field(const qzrt::CMapData& m, const char* key, size_t limit = max_text);

// From a map body.
std::string group_name_of(const qzrt::CMapData& m);
int32_t group_id_of(const qzrt::CMapData& m);
int32_t groupfile_id_of(const qzrt::CMapData& m);
GroupUpdate group_update_of(const qzrt::CMapData& m);
GroupMessage group_message_of(const qzrt::CMapData& m);
SharedFile shared_file_of(const qzrt::CMapData& m);
GroupLoad group_load_of(const qzrt::CMapData& m);

// From a list body: the group id, then six texts per user.
MemberList member_list_of(const qzrt::CVectorData& list);
// From a list body: the group id, then groupfile_id and file_name per file.
FileList file_list_of(const qzrt::CVectorData& list);

}  // namespace qzserver
