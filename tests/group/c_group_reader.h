/* What a C module reads of the group records (c_group_reader.c). */
#ifndef C_GROUP_READER_H
#define C_GROUP_READER_H

#include <stddef.h>

#include "qzmodule.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lines "info", "one", "member", "message" (content in hex), "file" with every field of the
 * records slots 101 to 105 give for group_id, into out; 0, or the slot that failed. */
int c_read_group(qz_get_service_fn get, int32_t group_id, char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
