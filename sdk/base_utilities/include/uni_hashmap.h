/* A string-keyed hash map that may hold several values under one key. It
 * allocates one small entry per value and never copies keys: a key must stay
 * valid and unchanged while its entry exists (point it at a field of the
 * value's record). The map does not lock; its owner guards it. */
#ifndef UNI_HASHMAP_H
#define UNI_HASHMAP_H

#include "uni_list.h"
#include "vexo_types.h"

VEXO_EXTERN_C_BEGIN

typedef struct {
    u32 count;   /* entries */
    u32 buckets; /* fixed at creation */
    hlist_node_s **bucket;
} hashmap_s;

typedef struct {
    const char *key; /* the caller's text, not copied */
    void *value;
    hlist_node_s link;
} hashmap_entry_s;

/* NULL for 0 buckets or no memory. */
VEXO_API hashmap_s *hashmap_new(u32 buckets);
/* Adds an entry in front of the key's bucket, so the latest value of a key
 * is found first. 0, or -1 when the entry cannot be allocated. */
VEXO_API i32 hashmap_put(hashmap_s *map, const char *key, void *value);
/* The latest value stored under key; 0, or -2 with *value NULL. */
VEXO_API i32 hashmap_get(hashmap_s *map, const char *key, void **value);
/* Walks the values stored under key, latest first. Start with *cursor NULL;
 * 0 with **cursor the next value, -2 with *cursor NULL at the end. The map
 * must not change during a walk. */
VEXO_API i32 hashmap_data_traversal(hashmap_s *map, const char *key, void ***cursor);
/* Removes the latest entry of key whose value is value (any value when
 * value is NULL); 0, or -2 when none matches. */
VEXO_API i32 hashmap_remove(hashmap_s *map, const char *key, void *value);
/* Frees the buckets and the map, not the entries: remove them first. */
VEXO_API void hashmap_free(hashmap_s *map);
VEXO_API u32 hashmap_length(hashmap_s *map);
/* The bucket index of key. */
VEXO_API u32 hashmap_hash_int(hashmap_s *map, const char *key);

VEXO_EXTERN_C_END

#endif
