// Records the host hands to callers on the heap: the group loaders' records and the file
// information of another server. The caller owns each one and gives it back through
// free_record, which is also the host function that modules call for it.
#pragma once

namespace wsclient {

// Base of every record a caller frees with free_record: deleting through it runs the
// concrete record's destructor.
struct Record {
    Record() = default;
    virtual ~Record() = default;
    Record(const Record&) = default;
    Record& operator=(const Record&) = default;
};

// Deletes *record and sets it to none; none, or a pointer to none, does nothing.
inline void free_record(Record** record) {
    if (!record || !*record) return;
    delete *record;
    *record = nullptr;
}

}  // namespace wsclient
