/* The key-value store front: the one entry to persistent key-value data for
 * the library's services and for the host. Keys are texts of at most 32
 * characters; value buffers handed out by reads belong to the caller, who
 * releases them with kvs_free_data. */
#ifndef KVS_H
#define KVS_H

#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

/* Opens the store in the directory (which ends with "/"); key (16 bytes)
 * serves only for data written before key files existed. The lock creation's
 * failure, else the store's result (simplekv.h). A second call keeps the
 * open store and its lock. */
VEXO_API i32 kvs_init(const char *path, const u8 *key, u32 key_len);
/* Closes the store; 0. */
VEXO_API i32 kvs_uninit(void);
/* 0; -6 no such key; -19 stored bytes failed their check; -1 other failure.
 * Callers set *value to NULL first: a failed read hands out no buffer. */
VEXO_API i32 kvs_read(const char *key, u8 **value, u32 *len);
/* Stores the value unless the same bytes are stored already. 0, or the
 * store's result: -1, -2, -3, -7 (nothing changed), -100 (no record place
 * left). */
VEXO_API i32 kvs_write(const char *key, const u8 *value, u32 len);
/* The index-th key beginning with prefix, letter case ignored (0 and 1 both
 * the first); the index grows by one on success. 0; -6 no such match; -1
 * any other failure. */
VEXO_API i32 kvs_fuzzy_read(const char *prefix, u32 *index, u8 **value, u32 *len);
/* 0; -2 for NULL. */
VEXO_API i32 kvs_free_data(u8 *value);
/* 0 also when absent; the store's result otherwise. */
VEXO_API i32 kvs_delete(const char *key);
/* Every key beginning with prefix, letter case ignored. */
VEXO_API i32 kvs_fuzzy_delete(const char *prefix);
/* Empties the store. */
VEXO_API i32 kvs_format(void);

VEXO_EXTERN_C_END

#endif
