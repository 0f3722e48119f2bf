/*
 * Asks the host for servers, divisions and people and copies the answers into plain items. Each
 * query gets a connection from connect(), keeps it in a Held that gives it back on return, calls a
 * list slot, copies the entries and then releases the array. A query that cannot be made gives an
 * empty list, except that servers() still names the own server. Texts stay GBK in the items, and
 * matches() converts them only to compare.
 */
#include "directory.h"

#include <algorithm>
#include <cstring>

#include "kit.h"

namespace qzkit {

namespace {

// A connection freed with slot 53 when it goes.
struct Held {
    // Owned: the destructor hands it to the free slot, so copying a Held would free the connection
    // twice.
    qz_connection* c;
    ~Held() {
        if (auto free = slot<qz_free_connection_fn>(QZ_SLOT_FREE_CONNECTION)) free(c);
    }
};

void release(void* array) {
    // The arrays of all three kinds of query go back through this one slot.
    if (auto r = slot<qz_release_array_fn>(QZ_SLOT_RELEASE_SERVERS)) r(array);
}

}  // namespace

int32_t Directory::own_server() {
    // A missing value or one that does not start with a number gives 0.
    return static_cast<int32_t>(std::strtol(config("workserver_id", "0").c_str(), nullptr, 10));
}

qz_connection* Directory::connect(int32_t server) {
    // The own server is reached through the session, so neither division nor user is passed;
    // another server needs both from the configuration.
    if (server == own_server()) {
        auto attach = slot<qz_new_attached_connection_fn>(QZ_SLOT_NEW_ATTACHED_CONNECTION);
        return attach ? attach() : nullptr;
    }
    auto open = slot<qz_open_server_fn>(QZ_SLOT_OPEN_SERVER);
    if (!open) return nullptr;
    const std::string division = config("division");
    const int32_t user =
        static_cast<int32_t>(std::strtol(config("user_id", "0").c_str(), nullptr, 10));
    return open(server, division.c_str(), user);
}

std::vector<ServerItem> Directory::servers() {
    std::vector<ServerItem> out;
    Held c{connect(own_server())};
    auto list = slot<qz_list_servers_fn>(QZ_SLOT_LIST_SERVERS);
    qz_server_entry* entries = nullptr;
    int32_t count = 0;
    if (c.c && list && list(c.c, &entries, &count)) {
        for (int32_t i = 0; i < count; ++i)
            out.push_back({entries[i].first, field_bytes(entries[i].text, sizeof entries[i].text)});
    }
    // Comes after the loop because the items copy their texts out of this array.
    release(entries);
    const int32_t own = own_server();
    auto self =
        std::find_if(out.begin(), out.end(), [&](const ServerItem& s) { return s.id == own; });
    // Puts the own server first. With own 7, the ids 3, 5, 7 are rotated to 7, 3, 5, the others
    // keeping their order; if 7 is not listed, it is inserted in front with an empty name.
    if (self == out.end())
        out.insert(out.begin(), {own, {}});
    else
        std::rotate(out.begin(), self, self + 1);
    return out;
}

std::vector<DivisionItem> Directory::divisions(int32_t server) {
    std::vector<DivisionItem> out;
    Held c{connect(server)};
    auto list = slot<qz_keyed_list_fn>(QZ_SLOT_KEYED_LIST);
    if (!c.c || !list) return out;
    // Asking level by level is what orders the result by level. A level that fails ends the loop,
    // but the divisions already read are still returned.
    for (int32_t level = 1; level <= 3; ++level) {
        qz_keyed_entry* entries = nullptr;
        int32_t count = 0;
        bool ok = list(c.c, level, &entries, &count);
        for (int32_t i = 0; ok && i < count; ++i)
            out.push_back({field_bytes(entries[i].key, sizeof entries[i].key),
                           field_bytes(entries[i].text, sizeof entries[i].text)});
        // Each level has its own array, so it is released inside the loop, before a failure can
        // leave it.
        release(entries);
        if (!ok) break;
    }
    return out;
}

std::vector<PersonItem> Directory::people(int32_t server, const std::string& division,
                                          const std::vector<DivisionItem>& names) {
    std::vector<PersonItem> out;
    Held c{connect(server)};
    auto list = slot<qz_list_query_fn>(QZ_SLOT_LIST_QUERY);
    if (!c.c || !list) return out;
    qz_list_entry* entries = nullptr;
    int32_t count = 0;
    if (list(c.c, -1, division.c_str(), 0, 0, 0, &entries, &count)) {
        for (int32_t i = 0; i < count; ++i) {
            const qz_list_entry& e = entries[i];
            PersonItem p;
            p.server_id = server;
            p.user_id = e.values[0];
            p.user_type = e.values[1];
            // Only the value 1 counts as online.
            p.online = e.values[2] == 1;
            p.division = division;
            p.user_code = field_bytes(e.text1, sizeof e.text1);
            p.user_name = field_bytes(e.text2, sizeof e.text2);
            out.push_back(std::move(p));
        }
    }
    release(entries);
    // The entries carry no division name, so it is looked up by code. With the default empty
    // names, or a code not among them, division_name stays empty.
    for (auto& p : out)
        for (const auto& d : names)
            if (d.code == p.division) p.division_name = d.name;
    return out;
}

bool matches(const PersonItem& person, const QString& query) {
    const QString q = query.trimmed();
    if (q.isEmpty()) return true;
    // Compared as Unicode, because the second byte of a GBK character can equal an ASCII letter
    // and a search over the bytes could match inside a character.
    return from_gbk(person.user_code).contains(q, Qt::CaseInsensitive) ||
           from_gbk(person.user_name).contains(q, Qt::CaseInsensitive);
}

}  // namespace qzkit
