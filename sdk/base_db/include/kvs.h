/* The key-value store front: the one entry to persistent key-value data for
 * the library's services and for the host. Keys are texts of at most 32
 * characters; value buffers handed out by reads belong to the caller, who
 * releases them with kvs_free_data. */
#ifndef KVS_H
#define KVS_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* 0; -6 no such key; -19 stored bytes failed their check; -1 other failure.
 * Callers set *value to NULL first: a failed read hands out no buffer. */
VEXO_API i32 kvs_read(const char *key, u8 **value, u32 *len);
VEXO_API i32 kvs_write(const char *key, const u8 *value, u32 len);
VEXO_API i32 kvs_fuzzy_read(const char *prefix, u32 *index, u8 **value, u32 *len);
VEXO_API i32 kvs_free_data(u8 *value);
VEXO_API i32 kvs_delete(const char *key);
VEXO_API i32 kvs_fuzzy_delete(const char *prefix);
VEXO_API i32 kvs_format(void);

VEXO_EXTERN_C_END

#endif
