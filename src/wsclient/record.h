// Records handed to callers (windows, function modules) that free them through the service
// table: one base with a virtual destructor, so one free routine serves every kind.
#pragma once

#include <vector>

namespace wsclient {

struct OwnedRecord {
    virtual ~OwnedRecord() = default;
};

// A heap list of heap records; the list and every record belong to whoever holds the list.
using RecordList = std::vector<OwnedRecord*>;

// Deletes the record and clears the pointer; null (or a pointer to null) does nothing.
inline void free_record(OwnedRecord** record) {
    if (!record) return;
    delete *record;
    *record = nullptr;
}

// Deletes every record and the list, and clears the pointer.
inline void free_record_list(RecordList** list) {
    if (!list || !*list) return;
    for (OwnedRecord* r : **list) delete r;
    delete *list;
    *list = nullptr;
}

}  // namespace wsclient
