/*
 * Turns the texts of a request body into typed structs for GroupStore. The map readers get each
 * text through field(), which finds and measures it, and pass numeric ones to number(); both throw
 * BadRequest, which unwinds to GroupServer::serve(). The list readers go by position, so they
 * depend on the list's length. Membership and rights are left to the store.
 */
#include "server/group/group_request.h"

#include "qzrt/errors.h"

namespace qzserver {

namespace {

constexpr size_t max_message = 2048;  // a chat push must stay under one datagram

}  // namespace

int32_t number(const std::string& text) {
    try {
        return qzrt::convert<int32_t>(text);
    } catch (const qzrt::bad_convert&) {
        throw BadRequest("not a number");
    }
}

// The reference points into m, so m must outlive it. The limit counts bytes and is inclusive: at
// 256, a text of 256 bytes passes and one of 257 throws.
const std::string& field(const qzrt::CMapData& m, const char* key, size_t limit) {
    auto it = m.find(key);
    if (it == m.end()) throw BadRequest(std::string("no ") + key);
    if (it->second.size() > limit) throw BadRequest(std::string(key) + " too long");
    return it->second;
}

std::string group_name_of(const qzrt::CMapData& m) {
    return field(m, "group_name");
}

int32_t group_id_of(const qzrt::CMapData& m) {
    return number(field(m, "group_id"));
}

int32_t groupfile_id_of(const qzrt::CMapData& m) {
    return number(field(m, "groupfile_id"));
}

GroupUpdate group_update_of(const qzrt::CMapData& m) {
    GroupUpdate u;
    u.group = group_id_of(m);
    u.name = field(m, "group_name");
    u.bulletin = field(m, "group_bulletin", 1024);
    return u;
}

GroupMessage group_message_of(const qzrt::CMapData& m) {
    GroupMessage g;
    g.group = group_id_of(m);
    g.content = field(m, "group_msg", max_message);
    return g;
}

SharedFile shared_file_of(const qzrt::CMapData& m) {
    SharedFile f;
    f.group = group_id_of(m);
    f.sid = number(field(m, "file_sid"));
    f.file_id = number(field(m, "file_id"));
    f.name = field(m, "file_name");
    f.size = field(m, "file_size");
    f.type = number(field(m, "file_type"));
    f.md5 = field(m, "file_md5");
    return f;
}

GroupLoad group_load_of(const qzrt::CMapData& m) {
    GroupLoad l;
    l.type = field(m, "load_type");
    // A load chosen by user alone carries no group_id, and reading it would throw.
    if (GroupStore::load_names_group(l.type)) l.group = group_id_of(m);
    return l;
}

MemberList member_list_of(const qzrt::CVectorData& list) {
    MemberList out;
    out.group = number(list.at(0));
    if (list.empty() || (list.size() - 1) % 6 != 0) throw BadRequest("bad member list");
    // Two users make 13 texts: the group id, then users starting at 1 and 7.
    for (size_t i = 1; i + 5 < list.size(); i += 6) {
        for (size_t k = 0; k < 6; ++k)
            if (list[i + k].size() > max_text) throw BadRequest("member text too long");
        out.users.push_back({number(list[i]), list[i + 1], list[i + 2], number(list[i + 3]),
                             list[i + 4], list[i + 5]});
    }
    return out;
}

FileList file_list_of(const qzrt::CVectorData& list) {
    if (list.empty() || (list.size() - 1) % 2 != 0) throw BadRequest("bad file list");
    FileList out;
    out.group = number(list[0]);
    // Only the id of each pair is kept, still as text; delete_files() converts it. With five
    // texts, i is 1, then 3.
    for (size_t i = 1; i + 1 < list.size(); i += 2) out.ids.push_back(list[i]);
    return out;
}

}  // namespace qzserver
