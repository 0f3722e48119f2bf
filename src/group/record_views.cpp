/*
 * Turns owned C++ records into plain C structs and keeps both alive together until the struct's
 * address is given back. Handing out builds the view first, then files record and view in a
 * process-wide registry under the view's address; lookups and frees go by that address. One mutex
 * guards the registry, and a free destroys the records after releasing it. Views borrow their
 * texts, so a record must not be changed or freed elsewhere while its view is out.
 */
#include "group/record_views.h"

#include <map>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

namespace group {

namespace {

using View = std::variant<std::monostate, qz_group_user, qz_group_info, qz_group_member,
                          qz_group_message, qz_group_file>;

// The text pointers are borrowed from u: they hold until one of its strings is changed or
// destroyed.
qz_group_user user_view(const UserRecord& u) {
    return {u.user_sid, u.user_dcode.c_str(), u.user_dname.c_str(),
            u.user_id,  u.user_code.c_str(),  u.user_name.c_str()};
}

// The record's dynamic type picks the alternative. The five types derive separately from
// OwnedRecord, so the order of the casts does not matter. A null pointer or another type fails
// each cast and ends as monostate.
View view_of(const OwnedRecord* r) {
    if (auto* u = dynamic_cast<const UserItem*>(r)) return user_view(*u);
    if (auto* g = dynamic_cast<const GroupInfo*>(r))
        return qz_group_info{g->group_id, g->group_name.c_str(), g->group_bulletin.c_str(),
                             g->ctime.c_str(), g->flag};
    if (auto* m = dynamic_cast<const GroupMember*>(r))
        return qz_group_member{user_view(m->user), m->flag, m->kept.c_str()};
    if (auto* m = dynamic_cast<const GroupMessage*>(r))
        return qz_group_message{m->group_id,      user_view(m->user),
                                m->msg.c_str(),   static_cast<int32_t>(m->msg.size()),
                                m->ctime.c_str(), m->flag};
    if (auto* f = dynamic_cast<const GroupFile*>(r))
        return qz_group_file{f->groupfile_id,      f->file_sid,          f->file_id,
                             f->file_name.c_str(), f->file_size.c_str(), f->file_type,
                             f->file_md5.c_str(),  user_view(f->user),   f->ctime.c_str()};
    return std::monostate{};
}

// The address is that of the struct inside the variant, so a View must stay where it is once this
// has been called.
qz_record* address_of(View& v) {
    return std::visit(
        [](auto& c) -> qz_record* {
            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::monostate>)
                return nullptr;
            else
                return reinterpret_cast<qz_record*>(&c);
        },
        v);
}

struct HandedRecord {
    std::unique_ptr<OwnedRecord> record;
    View view;
};

struct HandedList {
    RecordList* list = nullptr;
    std::vector<View> views;  // sized once: items point into it
    std::vector<qz_record*> items;
    qz_record_list view{};
    ~HandedList() { wsclient::free_record_list(&list); }
};

struct Registry {
    std::mutex mutex;
    std::map<const void*, std::unique_ptr<HandedRecord>> records;
    std::map<const void*, std::unique_ptr<HandedList>> lists;
    std::map<const void*, const OwnedRecord*> items;  // records of the lists, by their views
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

qz_record* hand_out(OwnedRecord* record) {
    if (!record) return nullptr;
    auto h = std::make_unique<HandedRecord>();
    // Owned from here on, so a throw or the early return below frees the record.
    h->record.reset(record);
    h->view = view_of(record);
    qz_record* handed = address_of(h->view);
    if (!handed) return nullptr;  // not a group record: freed with h
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Moving the unique_ptr leaves the HandedRecord at its heap address, so handed stays valid.
    r.records.emplace(handed, std::move(h));
    return handed;
}

qz_record_list* hand_out(RecordList* list) {
    if (!list) return nullptr;
    auto h = std::make_unique<HandedList>();
    h->list = list;
    h->views.reserve(list->size());
    for (OwnedRecord* record : *list) h->views.push_back(view_of(record));
    // A record of another type leaves a null here instead of being skipped, which keeps items[i]
    // matched to (*list)[i]: three records with such a one in the middle give a count of 3 and a
    // null at index 1.
    for (View& v : h->views) h->items.push_back(address_of(v));
    h->view = {static_cast<int32_t>(h->items.size()), h->items.data()};
    qz_record_list* handed = &h->view;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (std::size_t i = 0; i < h->items.size(); ++i)
        if (h->items[i]) r.items.emplace(h->items[i], (*list)[i]);
    r.lists.emplace(handed, std::move(h));
    return handed;
}

// The pointer is compared, never read, so a foreign one may be asked about. The result holds until
// the view, or the list it belongs to, is freed.
const OwnedRecord* handed_record(const qz_record* view) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.records.find(view); it != r.records.end()) return it->second->record.get();
    if (auto it = r.items.find(view); it != r.items.end()) return it->second;
    return nullptr;
}

const RecordList* handed_list(const qz_record_list* view) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.lists.find(view);
    return it == r.lists.end() ? nullptr : it->second->list;
}

bool free_handed(qz_record** view) {
    if (!view || !*view) return false;
    std::unique_ptr<HandedRecord> gone;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        // Looks among the single records only: the view of a list's record is refused here and
        // goes with its list.
        auto it = r.records.find(*view);
        if (it == r.records.end()) return false;
        gone = std::move(it->second);
        r.records.erase(it);
    }
    *view = nullptr;
    return true;
}

bool free_handed(qz_record_list** view) {
    if (!view || !*view) return false;
    std::unique_ptr<HandedList> gone;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.lists.find(*view);
        if (it == r.lists.end()) return false;
        gone = std::move(it->second);
        r.lists.erase(it);
        // Done under the same lock, so handed_record cannot find a record that is about to be
        // freed. Null items were never entered and erase nothing.
        for (qz_record* item : gone->items) r.items.erase(item);
    }
    *view = nullptr;
    return true;
}

}  // namespace group
