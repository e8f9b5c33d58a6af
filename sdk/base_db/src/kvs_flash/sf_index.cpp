// The flash key-value store's in-memory side: the page map, the index
// cache, reading index records, lookups by name and by prefix, and reading
// values.
#include <string.h>

#include "mem_pool.h"
#include "sf_core.h"
#include "uni_log.h"

namespace vexo::sf {

// ---- page map -------------------------------------------------------------------

bool page_taken(const sf_flash_hand_s *h, u32 page_no) { return (h->page_map[page_no / 8] >> (page_no % 8)) & 1u; }

// Page numbers run through the whole area as block * block_pages + page; number 42 is bit 2 of
// byte 5. Testing the bit first keeps free_pages from dropping twice for one page.
void page_take(sf_flash_hand_s *h, u32 page_no)
{
    if (!page_taken(h, page_no)) {
        h->page_map[page_no / 8] = static_cast<u8>(h->page_map[page_no / 8] | (1u << (page_no % 8)));
        --h->free_pages;
    }
}

// Page 0 of a block holds its header and is never given back.
void page_release(sf_flash_hand_s *h, u32 page_no)
{
    // The taken test matters because scan_index_records releases the page of a bad record each
    // time it meets it, and the free count must rise just once.
    if (page_no % h->block_pages != 0 && page_taken(h, page_no)) {
        h->page_map[page_no / 8] = static_cast<u8>(h->page_map[page_no / 8] & ~(1u << (page_no % 8)));
        ++h->free_pages;
    }
}

// Visits the record's own page, then every page of its extents, in order,
// until visit returns false; true when every page was visited.
template <typename Visit>
bool for_each_record_page(const sf_flash_hand_s *h, const sf_index_s *rec, Visit visit)
{
    if (!visit(rec->block * h->block_pages + rec->page)) {
        return false;
    }
    for (u32 i = 0; i < rec->elem_cnt; ++i) {
        const sf_data_elem_s &e = rec->elems()[i];
        // p is wider than the one-byte end_page, so an extent that ends at page 255 still ends the
        // loop.
        for (u32 p = e.start_page; p <= e.end_page; ++p) {
            if (!visit(e.block * h->block_pages + p)) {
                return false;
            }
        }
    }
    return true;
}

// For a record on page 5 with an extent 6 to 7, where 7 is held already, pages 5 and 6 are taken,
// the visit stops at 7 and taken is 2. A page named twice stops it in the same way, because the
// first visit has set its bit.
bool take_record_pages(sf_flash_hand_s *h, const sf_index_s *rec)
{
    u32 taken = 0;
    const bool all = for_each_record_page(h, rec, [&](u32 page_no) {
        if (page_taken(h, page_no)) {
            return false;
        }
        page_take(h, page_no);
        ++taken;
        return true;
    });
    if (!all) {
        // Give back what this record took, so the map shows only the others.
        for_each_record_page(h, rec, [&](u32 page_no) {
            // The second visit follows the same order, so the first taken pages are exactly those
            // set above. Going further would release the page that belongs to another record.
            if (taken == 0) {
                return false;
            }
            page_release(h, page_no);
            --taken;
            return true;
        });
    }
    return all;
}

void reset_memory_state(sf_flash_hand_s *h)
{
    free_index_cache(h);
    memset(h->page_map, 0, h->page_map_len);
    // The count starts at the full total because page_take lowers it for each header page: 4
    // blocks of 32 pages give 128, then 124. Holding the headers from the start also makes a
    // record that claims one fail in take_record_pages.
    h->free_pages = h->total_pages;
    for (u32 b = 0; b < h->block_cnt; ++b) {
        page_take(h, b * h->block_pages);
    }
    h->element_cnt = 0;
    h->alloc_cursor = 0;
    h->swap_next = 0;
}

// ---- index cache ---------------------------------------------------------------------

void __sf_index_cache_insert(sf_flash_hand_s *h, sf_index_s *rec, bool replace)
{
    // Ownership of rec passes to the cache on every path. With replace false and a full cache it
    // is freed at once, so the caller must not touch it afterwards.
    if (h->cache_cnt < SF_INDEX_CACHE_MAX) {
        h->index_cache[h->cache_cnt++] = rec;
    } else if (replace) {
        // Slots are replaced in turn. The record that leaves is freed, so a pointer from an
        // earlier __sf_find_index may be dead after a later lookup.
        Free(h->index_cache[h->cache_replace]);
        h->index_cache[h->cache_replace] = rec;
        h->cache_replace = static_cast<u8>((h->cache_replace + 1u) % SF_INDEX_CACHE_MAX);
    } else {
        Free(rec);
    }
}

void __sf_index_cache_delete_by_idx(sf_flash_hand_s *h, sf_index_s *rec)
{
    u32 idx = h->cache_cnt;
    // idx equal to cache_cnt means not found yet. The same pointer is looked for first, and a
    // record that merely has the same name is taken when that fails.
    for (u32 i = 0; i < h->cache_cnt && idx == h->cache_cnt; ++i) {
        if (h->index_cache[i] == rec) {
            idx = i;
        }
    }
    for (u32 i = 0; i < h->cache_cnt && idx == h->cache_cnt; ++i) {
        if (strcmp(h->index_cache[i]->name, rec->name) == 0) {
            idx = i;
        }
    }
    if (idx == h->cache_cnt) {
        Free(rec);
        return;
    }
    // The match was by name, so rec is a separate copy and both have to be freed.
    if (h->index_cache[idx] != rec) {
        Free(rec);
    }
    Free(h->index_cache[idx]);
    const u32 old_cnt = h->cache_cnt;
    // With 5 entries and idx 1, the 3 pointers behind it move down, which leaves no gap in the
    // slots below cache_cnt.
    memmove(&h->index_cache[idx], &h->index_cache[idx + 1], (old_cnt - idx - 1) * sizeof(h->index_cache[0]));
    h->index_cache[--h->cache_cnt] = nullptr;
    // Deleting slot 2 with the cursor at 5 moves that record to slot 4, and the cursor follows it.
    if (h->cache_replace > 0 && (idx < h->cache_replace || h->cache_replace >= old_cnt)) {
        --h->cache_replace;
    }
}

void free_index_cache(sf_flash_hand_s *h)
{
    // element_cnt is left alone, so while records exist on flash, lookups after this scan for them
    // instead of reporting them absent.
    for (u32 i = 0; i < h->cache_cnt; ++i) {
        Free(h->index_cache[i]);
        h->index_cache[i] = nullptr;
    }
    h->cache_cnt = 0;
    h->cache_replace = 0;
}

// ---- index records ---------------------------------------------------------------------

i32 __make_sf_index(const sf_flash_hand_s *h, u32 block, u32 page, sf_index_s **out)
{
    u8 bytes[kMaxPageSize];
    // The fixed part is read first to learn the record's size, then the record in full.
    // index_peek_size limits size to one page, which keeps the second read inside bytes.
    // SF_ERR_INDEX marks a bad record that a scan may pass over; other failures end the scan.
    i32 rc = _get_data_from_block(h, block, page, bytes, kIdxFixedSize);
    if (rc != SF_OK) {
        return rc;
    }
    u32 size = 0;
    if (!index_peek_size(bytes, h->page_sz, &size)) {
        return SF_ERR_INDEX;
    }
    rc = _get_data_from_block(h, block, page, bytes, size);
    if (rc != SF_OK) {
        return rc;
    }
    return index_decode(bytes, size, geometry(h), static_cast<u16>(block), static_cast<u8>(page), out);
}

// img must be the whole block, already decrypted, and the header pages must be marked taken
// beforehand. An error stops at that record, and those before it stay in the map and the cache.
i32 __make_index_cache(sf_flash_hand_s *h, const u8 *img, u32 block)
{
    for (u32 p = 1; p < h->block_pages; ++p) {
        if (!bitmap_test(img, p)) {
            continue;
        }
        sf_index_s *rec = nullptr;
        const i32 rc = index_decode(img + p * h->page_sz, h->page_sz, geometry(h), static_cast<u16>(block),
                                    static_cast<u8>(p), &rec);
        if (rc != SF_OK) {
            return rc;
        }
        if (!take_record_pages(h, rec)) {
            // A page held by another record, a block header or this record
            // twice: whichever record is damaged, rewriting one would free
            // the other's page.
            PR_ERR("index record at block %u page %u shares a page", static_cast<unsigned>(block),
                   static_cast<unsigned>(p));
            Free(rec);
            return SF_ERR_INDEX;
        }
        __sf_index_cache_insert(h, rec, false);
        // Records that a full cache dropped are counted too. __sf_find_index compares this count
        // with cache_cnt to tell whether the cache holds everything.
        ++h->element_cnt;
    }
    return SF_OK;
}

// At most SF_NAME_MAX_LEN + 1 bytes are looked at, so an unterminated name is not followed
// further. A name of exactly SF_NAME_MAX_LEN characters passes.
bool name_too_long(const char *name) { return strnlen(name, SF_NAME_MAX_LEN + 1) > SF_NAME_MAX_LEN; }

namespace {

// An empty prefix matches every record, which lets a caller walk the whole store.
bool has_prefix(const sf_index_s *rec, const char *prefix) { return strncmp(rec->name, prefix, strlen(prefix)) == 0; }

bool cached_at(const sf_flash_hand_s *h, u32 block, u32 page)
{
    for (u32 i = 0; i < h->cache_cnt; ++i) {
        if (h->index_cache[i]->block == block && h->index_cache[i]->page == page) {
            return true;
        }
    }
    return false;
}

// The record comes back to the caller, outside the cache.
i32 __sf_fuzzy_find_index(sf_flash_hand_s *h, const char *prefix, u32 *cursor, sf_index_s **out)
{
    // The cursor is a page number, 0 to begin. With 32 pages a block, a match at block 2, page 5
    // leaves it at 70, where the next call resumes. A match on the last page leaves total_pages,
    // which ends the walk here without reading flash. When nothing matches, the cursor stays as it
    // was.
    if (*cursor >= h->total_pages) {
        return SF_ERR_NOT_FOUND;
    }
    return scan_index_records(
        h, *cursor, [](u32, u32) { return false; },
        [&](sf_index_s *rec) {
            if (!has_prefix(rec, prefix)) {
                Free(rec);
                return false;
            }
            *cursor = rec->block * h->block_pages + rec->page + 1;
            *out = rec;
            return true;
        });
}

// A page that cannot be read fails the read: unread bytes never pass for
// a value, whatever their checksum.
i32 __sf_read_from_index(const sf_flash_hand_s *h, const sf_index_s *rec, u8 **value, u32 *length)
{
    // Adding the terminator's byte to this length would wrap to an allocation of 0 bytes.
    if (rec->len == UINT32_MAX) {
        return SF_ERR_NOMEM;
    }
    u8 *buf = static_cast<u8 *>(Malloc(rec->len + 1));
    if (buf == nullptr) {
        PR_ERR("failed to Malloc");
        return SF_ERR_NOMEM;
    }
    buf[rec->len] = '\0';
    u32 off = 0;
    i32 rc = SF_OK;
    for (u32 i = 0; i < rec->elem_cnt && rc == SF_OK; ++i) {
        const sf_data_elem_s &e = rec->elems()[i];
        for (u32 p = e.start_page; p <= e.end_page && off < rec->len && rc == SF_OK; ++p) {
            // A value of 300 bytes on 128-byte pages is read as 128, 128 and 44, in the order of
            // the extents.
            const u32 n = rec->len - off < h->page_sz ? rec->len - off : h->page_sz;
            rc = _get_data_from_block(h, e.block, p, buf + off, n);
            off += n;
        }
    }
    // A failed read skips the checksum and returns the same code as a mismatch, so callers cannot
    // tell the two apart.
    if (rc != SF_OK || h->cfg.crc(buf, static_cast<u16>(rec->len)) != rec->crc) {
        Free(buf);
        return SF_ERR_VALUE_CRC;
    }
    *value = buf;
    if (length != nullptr) {
        *length = rec->len;
    }
    return SF_OK;
}

}  // namespace

i32 __sf_find_index(sf_flash_hand_s *h, const char *name, sf_index_s **out)
{
    if (h == nullptr || name == nullptr) {
        return SF_ERR_PARAM;
    }
    for (u32 i = 0; i < h->cache_cnt; ++i) {
        sf_index_s *rec = h->index_cache[i];
        if (strcmp(rec->name, name) == 0) {
            *out = rec;
            return SF_OK;
        }
    }
    // Every record is in the cache, so a miss there is final and flash need not be read.
    if (h->cache_cnt == h->element_cnt) {
        return SF_ERR_NOT_FOUND;
    }
    // Cached records were compared above and are skipped by position, which saves reading them
    // again. A find is inserted with replace true, so it stays valid for the caller even when the
    // cache is full.
    return scan_index_records(
        h, 0, [h](u32 b, u32 p) { return cached_at(h, b, p); },
        [&](sf_index_s *rec) {
            if (strcmp(rec->name, name) != 0) {
                Free(rec);
                return false;
            }
            __sf_index_cache_insert(h, rec, true);
            *out = rec;
            return true;
        });
}

}  // namespace vexo::sf

using namespace vexo::sf;

extern "C" {

VEXO_API i32 sf_read(sf_flash_hand_s *hand, const char *name, u8 **value, u32 *length)
{
    if (hand == nullptr || name == nullptr || value == nullptr) {
        return SF_ERR_PARAM;
    }
    *value = nullptr;
    if (name_too_long(name)) {
        return SF_ERR_CONFIG;
    }
    sf_index_s *rec = nullptr;
    const i32 rc = __sf_find_index(hand, name, &rec);
    // The record belongs to the cache and is not freed here, unlike in sf_fuzzy_read; the value
    // buffer passes to the caller.
    return rc != SF_OK ? rc : __sf_read_from_index(hand, rec, value, length);
}

VEXO_API i32 sf_fuzzy_read(sf_flash_hand_s *hand, const char *prefix, u32 *cursor, u8 **value, u32 *length)
{
    if (hand == nullptr || prefix == nullptr || cursor == nullptr || value == nullptr) {
        return SF_ERR_PARAM;
    }
    *value = nullptr;
    sf_index_s *rec = nullptr;
    i32 rc = __sf_fuzzy_find_index(hand, prefix, cursor, &rec);
    if (rc == SF_OK) {
        // The cursor is already past this record, so after a damaged value the caller can go on
        // with the next match.
        rc = __sf_read_from_index(hand, rec, value, length);
        Free(rec);
    }
    return rc;
}

}  // extern "C"
