// What the group slots hand to modules: each record or list they return is kept here beside
// the C view (sdk/qzmodule.h) the module reads, and the pointer handed out is the view's.
// The views point into the records' own texts, so a record's C++ users never see them.
#pragma once

#include "group/records.h"
#include "sdk/qzmodule.h"

namespace group {

// Take ownership and give the view to hand out (null for null).
qz_record* hand_out(OwnedRecord* record);
qz_record_list* hand_out(RecordList* list);

// The record or list behind a view handed out (a record may be one of a list's); null for
// anything else.
const OwnedRecord* handed_record(const qz_record* view);
const RecordList* handed_list(const qz_record_list* view);

// Frees a record or list handed out and clears the pointer; false (and nothing done) when it
// is not one of ours.
bool free_handed(qz_record** view);
bool free_handed(qz_record_list** view);

}  // namespace group
