// The string-keyed multi-value hash map over bucket lists. Keys hash through
// CRC-32 (no final inversion), an integer mix and a multiplicative step, so
// that device ids differing in one character spread over the buckets.
#include "uni_hashmap.h"

#include <string.h>

#include <array>

#include "mem_pool.h"

namespace
{

// Builds the byte table for the bit-reversed CRC-32 at compile time. Entry 128, for example,
// shifts down to 1 in seven steps, and the eighth turns it into 0xEDB88320.
constexpr std::array<u32, 256> make_crc32_tab()
{
    std::array<u32, 256> tab{};
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        tab[i] = c;
    }
    return tab;
}

constexpr std::array<u32, 256> crc32_tab = make_crc32_tab();

// The whole calculation is modulo 2^32, where unsigned overflow is intended. An empty key hashes
// to 0.
u32 key_hash(const char *key)
{
    u32 c = 0;
    // Bytes are read unsigned, so the hash is the same whether plain char is signed or not.
    for (const auto *p = reinterpret_cast<const unsigned char *>(key); *p != '\0'; ++p) {
        c = crc32_tab[(c ^ *p) & 0xFFu] ^ (c >> 8);
    }
    c += c << 12;
    c ^= c >> 22;
    c += c << 4;
    c ^= c >> 9;
    c += c << 10;
    c ^= c >> 2;
    c += c << 7;
    c ^= c >> 12;
    return (c >> 3) * 2654435761u;
}

bool key_equal(const char *a, const char *b)
{
    // The same pointer means the same key, which saves the string comparison.
    return a == b || strcmp(a, b) == 0;
}

// The link is embedded in its entry, so stepping back by its offset gives the entry. Valid only
// for nodes that are part of a hashmap_entry_s.
hashmap_entry_s *entry_of(hlist_node_s *node)
{
    return reinterpret_cast<hashmap_entry_s *>(reinterpret_cast<char *>(node) -
                                               offsetof(hashmap_entry_s, link));
}

hashmap_entry_s *entry_of_value(void **value_field)
{
    return reinterpret_cast<hashmap_entry_s *>(reinterpret_cast<char *>(value_field) -
                                               offsetof(hashmap_entry_s, value));
}

int vexo_hlist_empty(hlist_node_s *const *head)
{
    return *head == nullptr ? 1 : 0;
}

// pprev holds the address of whichever pointer leads to the node, either the bucket or the
// previous node's next. The old first node must be redirected before the head is overwritten.
void vexo_hlist_add_head(hlist_node_s *node, hlist_node_s **head)
{
    node->next = *head;
    if (*head != nullptr) {
        (*head)->pprev = &node->next;
    }
    *head = node;
    node->pprev = head;
}

// Through pprev, the first node is unlinked like any other, without knowing its bucket. The node's
// own links are left as they were, since the caller frees it.
void __vexo_hlist_del(hlist_node_s *node)
{
    *node->pprev = node->next;
    if (node->next != nullptr) {
        node->next->pprev = node->pprev;
    }
}

// The first entry of key from node on, or nullptr.
hashmap_entry_s *find_from(hlist_node_s *node, const char *key)
{
    for (; node != nullptr; node = node->next) {
        hashmap_entry_s *entry = entry_of(node);
        if (key_equal(entry->key, key)) {
            return entry;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

VEXO_API u32 hashmap_hash_int(hashmap_s *map, const char *key)
{
    // hashmap_new refuses zero buckets, so the division is defined.
    return key_hash(key) % map->buckets;
}

VEXO_API hashmap_s *hashmap_new(u32 buckets)
{
    if (buckets == 0) {
        return nullptr;
    }
    auto *map = static_cast<hashmap_s *>(Malloc(sizeof(hashmap_s)));
    if (map == nullptr) {
        return nullptr;
    }
    // Calloc refuses a count above INT32_MAX (negative as i32) and an overflowing product.
    map->bucket = static_cast<hlist_node_s **>(
        Calloc(static_cast<i32>(buckets), static_cast<i32>(sizeof(hlist_node_s *))));
    // The map is released again, so a failed call leaves nothing allocated.
    if (map->bucket == nullptr) {
        Free(map);
        return nullptr;
    }
    memset(map->bucket, 0, buckets * sizeof(hlist_node_s *));
    map->count = 0;
    map->buckets = buckets;
    return map;
}

// Never replaces an entry: a repeated key gets a new one at the front of its bucket, so the newest
// is found first.
VEXO_API i32 hashmap_put(hashmap_s *map, const char *key, void *value)
{
    auto *entry = static_cast<hashmap_entry_s *>(Malloc(sizeof(hashmap_entry_s)));
    if (entry == nullptr) {
        return OPRT_COM_ERROR;
    }
    // Only the pointer is kept, so the key text must stay valid and unchanged while the entry is
    // in the map.
    entry->key = key;
    entry->value = value;
    vexo_hlist_add_head(&entry->link, &map->bucket[hashmap_hash_int(map, key)]);
    ++map->count;
    return OPRT_OK;
}

// A missing key gives a null value, but null can also be stored; the return code tells the two
// apart.
VEXO_API i32 hashmap_get(hashmap_s *map, const char *key, void **value)
{
    const hashmap_entry_s *entry = find_from(map->bucket[hashmap_hash_int(map, key)], key);
    *value = entry != nullptr ? entry->value : nullptr;
    return entry != nullptr ? OPRT_OK : OPRT_INVALID_PARM;
}

// Start with a null cursor and pass it back to get the next value of the key. After putting 1 and
// then 2 under one key, the calls give 2, 1 and then OPRT_INVALID_PARM with a null cursor, from
// which another call starts over.
VEXO_API i32 hashmap_data_traversal(hashmap_s *map, const char *key, void ***cursor)
{
    hashmap_entry_s *found = nullptr;
    if (*cursor == nullptr) {
        found = find_from(map->bucket[hashmap_hash_int(map, key)], key);
    } else {
        // The cursor points into an entry, which must still be in the map; removing it before this
        // step would leave the cursor in freed memory. From here the entry's own key is used, not
        // the argument.
        const hashmap_entry_s *at = entry_of_value(*cursor);
        found = find_from(at->link.next, at->key);
    }
    *cursor = found != nullptr ? &found->value : nullptr;
    return found != nullptr ? OPRT_OK : OPRT_INVALID_PARM;
}

VEXO_API i32 hashmap_remove(hashmap_s *map, const char *key, void *value)
{
    hlist_node_s **head = &map->bucket[hashmap_hash_int(map, key)];
    if (vexo_hlist_empty(head)) {
        return OPRT_INVALID_PARM;
    }
    for (hlist_node_s *node = *head; node != nullptr; node = node->next) {
        hashmap_entry_s *entry = entry_of(node);
        // A null value matches whatever is stored, so the newest entry of the key goes. Each call
        // removes at most one.
        if (key_equal(entry->key, key) && (value == nullptr || entry->value == value)) {
            // Returning straight after the free matters, as the loop would otherwise read next
            // from the released entry.
            __vexo_hlist_del(node);
            Free(entry);
            --map->count;
            return OPRT_OK;
        }
    }
    return OPRT_INVALID_PARM;
}

VEXO_API void hashmap_free(hashmap_s *map)
{
    if (map == nullptr) {
        return;
    }
    // Releases the bucket array and the map only. Entries and the values they point to are the
    // caller's to remove beforehand, while the map still leads to them.
    Free(map->bucket);
    Free(map);
}

VEXO_API u32 hashmap_length(hashmap_s *map)
{
    // Counts entries, so a key put twice counts as two.
    return map != nullptr ? map->count : 0;
}

}  // extern "C"
