// The conversation history (0x10000004): the session user's conversation with one friend, by
// day, with a search over all of it. One window per friend, kept while the module is loaded.
#pragma once

#include "conversation.h"
#include "qzmodule.h"

namespace history {

constexpr int32_t code = 0x10000004;

// work(record, 0): opens (or raises) the window of the record's party. 0, or -1 without a
// record or when the conversation could not be read.
int32_t run(intptr_t record, intptr_t b);
void close_windows();

}  // namespace history
