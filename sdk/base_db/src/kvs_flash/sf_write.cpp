// Changing the flash key-value store: every block rewrite is preceded by a
// copy of the block into the next swap slot, and a value's data blocks are
// written before the block of its index record, so that a power loss at any
// point leaves either the old or the new value once the store is reopened.
#include <string.h>

#include "sf_core.h"
#include "uni_log.h"

namespace vexo::sf {
namespace {

// Clears the index bits of pages that the store gave back because their
// records failed their checks, so that such a record never makes the
// pre-write check refuse its block. True when a bit was cleared.
bool drop_abandoned_records(const sf_flash_hand_s *h, u32 block, u8 *img)
{
    bool dropped = false;
    for (u32 p = 1; p < h->block_pages; ++p) {
        if (bitmap_test(img, p) && !page_taken(h, block * h->block_pages + p)) {
            bitmap_assign(img, p, false);
            dropped = true;
        }
    }
    return dropped;
}

// A verified read of the block; one that cannot be trusted asks the
// platform for a reset and is not changed.
i32 read_for_change(sf_flash_hand_s *h, u32 block, u8 *buf)
{
    const i32 rc = __sf_block_read(h, true, true, block, buf, h->cfg.block_sz);
    if (rc != SF_OK) {
        request_system_reset();
        return rc;
    }
    if (drop_abandoned_records(h, block, buf)) {
        block_image_set_checksum(h->cfg.crc, buf, h->cfg.block_sz);
    }
    return SF_OK;
}

// Verified read and swap copy of a block; the buffer is left encrypted.
i32 __sf_block_backup(sf_flash_hand_s *h, u32 block, u8 *buf)
{
    const i32 rc = read_for_change(h, block, buf);
    return rc != SF_OK ? rc : __sf_swap_block_write(h, buf, h->cfg.block_sz);
}

// Backup, second verified read, the change, a new write counter and
// checksum, then erase and write of the block.
template <typename Change>
i32 rewrite_block(sf_flash_hand_s *h, u32 block, u8 *buf, Change change)
{
    const u32 bs = h->cfg.block_sz;
    i32 rc = __sf_block_backup(h, block, buf);
    if (rc == SF_OK) {
        rc = read_for_change(h, block, buf);
    }
    if (rc != SF_OK) {
        return rc;
    }
    change(buf);
    block_image_seal_rewrite(h->cfg.crc, buf, bs);
    rc = __sf_block_write_direct(h, block_addr(h, block), buf, bs);
    if (rc != SF_OK) {
        // The block may be half written: put its copy back now, before a
        // later rewrite reuses the swap slot that holds it.
        repair_from_slot(h, (h->swap_next + h->swap_cnt - 1u) % h->swap_cnt, buf);
    }
    return rc;
}

// Puts a record and/or value data (all of whose extents lie in one block)
// into that block. Data pages lose any index bit they kept from an older
// record, so a stale bit never makes value bytes pass for a record.
i32 __sf_block_write(sf_flash_hand_s *h, const sf_index_s *rec, const u8 *data, u32 data_len,
                     const sf_data_elem_s *elems, u32 elem_cnt, u8 *buf, u32 buf_sz)
{
    if (h == nullptr || buf == nullptr || buf_sz < h->cfg.block_sz ||
        (rec == nullptr && (data == nullptr || elem_cnt == 0))) {
        return SF_ERR_PARAM;
    }
    const bool with_data = data != nullptr && elem_cnt > 0;
    if (with_data) {
        for (u32 i = 1; i < elem_cnt; ++i) {
            if (elems[i].block != elems[0].block) {
                return SF_ERR_CONFIG;
            }
        }
        if (static_cast<u64>(elems_pages(elems, elem_cnt)) * h->page_sz < data_len ||
            (rec != nullptr && rec->block != elems[0].block)) {
            return SF_ERR_CONFIG;
        }
    }
    const u32 block = rec != nullptr ? rec->block : elems[0].block;
    return rewrite_block(h, block, buf, [&](u8 *img) {
        if (with_data) {
            u32 off = 0;
            for (u32 i = 0; i < elem_cnt; ++i) {
                for (u32 p = elems[i].start_page; p <= elems[i].end_page && off < data_len; ++p) {
                    const u32 n = data_len - off < h->page_sz ? data_len - off : h->page_sz;
                    memcpy(img + p * h->page_sz, data + off, n);
                    bitmap_assign(img, p, false);
                    off += n;
                }
            }
        }
        if (rec != nullptr) {
            bitmap_assign(img, rec->page, true);
            index_encode(*rec, img + rec->page * h->page_sz);
        }
    });
}

// One block's share of a write: its extents and the part of the value they
// hold. Group 0 also receives the index record.
struct WriteGroup {
    u16 block;
    u32 off;
    u32 len;
    u16 first;
    u16 cnt;
};

// Groups of consecutive extents in one block, in value order; the record
// starts its own group when its block is not the first extent's.
u32 build_write_plan(const sf_flash_hand_s *h, const sf_index_s *rec, WriteGroup *groups)
{
    u32 n = 0;
    const sf_data_elem_s *elems = rec->elems();
    groups[n++] = WriteGroup{rec->block, 0, 0, 0, 0};
    u32 off = 0;
    for (u32 i = 0; i < rec->elem_cnt; ++i) {
        if (elems[i].block != (i == 0 ? rec->block : elems[i - 1].block)) {
            groups[n++] = WriteGroup{elems[i].block, off, 0, static_cast<u16>(i), 0};
        }
        WriteGroup &g = groups[n - 1];
        const u32 bytes = elem_pages(elems[i]) * h->page_sz;
        const u32 len = rec->len - off < bytes ? rec->len - off : bytes;
        g.len += len;
        off += len;
        ++g.cnt;
    }
    return n;
}

i32 write_groups(sf_flash_hand_s *h, const sf_index_s *rec, const u8 *data, const WriteGroup *groups, u32 n)
{
    BlockBuffer buf(h->cfg.block_sz);
    if (buf.get() == nullptr) {
        PR_ERR("failed to Malloc");
        return SF_ERR_NOMEM;
    }
    for (u32 g = n; g-- > 0;) {
        const WriteGroup &wg = groups[g];
        const i32 rc = __sf_block_write(h, g == 0 ? rec : nullptr, wg.cnt > 0 ? data + wg.off : nullptr, wg.len,
                                        rec->elems() + wg.first, wg.cnt, buf.get(), h->cfg.block_sz);
        if (rc != SF_OK) {
            return rc;
        }
    }
    return SF_OK;
}

i32 __sf_delete(sf_flash_hand_s *h, sf_index_s *rec)
{
    if (h == nullptr || rec == nullptr) {
        return SF_ERR_PARAM;
    }
    BlockBuffer buf(h->cfg.block_sz);
    if (buf.get() == nullptr) {
        PR_ERR("failed to Malloc");
        return SF_ERR_NOMEM;
    }
    const i32 rc = rewrite_block(h, rec->block, buf.get(), [rec](u8 *img) { bitmap_assign(img, rec->page, false); });
    if (rc != SF_OK) {
        return rc;
    }
    __sf_free_page(h, rec->block, rec->page);
    __sf_free_data_by_elem(h, rec->elems(), rec->elem_cnt);
    __sf_index_cache_delete_by_idx(h, rec);
    --h->element_cnt;
    return SF_OK;
}

// The old value and the cache are left alone until every block is written.
i32 write_value(sf_flash_hand_s *h, const char *name, const u8 *data, u32 len)
{
    sf_index_s *old = nullptr;
    i32 rc = __sf_find_index(h, name, &old);
    if (rc != SF_OK && rc != SF_ERR_NOT_FOUND) {
        return rc;
    }
    u32 rec_block = old != nullptr ? old->block : 0;
    u32 rec_page = old != nullptr ? old->page : 0;
    if (old == nullptr) {
        h->alloc_cursor += h->block_pages;
        if (h->alloc_cursor >= h->total_pages) {
            h->alloc_cursor = 0;
        }
        rc = __sf_alloc_page(h, &rec_block, &rec_page);
        if (rc != SF_OK) {
            return rc;
        }
    }
    sf_data_elem_s *elems = nullptr;
    u32 elem_cnt = 0;
    rc = __sf_alloc_data_elem_by_len(h, len, &elems, &elem_cnt, name);
    sf_index_s *rec = nullptr;
    if (rc == SF_OK && strlen(name) + 19 + kElemSize * elem_cnt > h->page_sz) {
        rc = SF_ERR_INDEX;
    }
    if (rc == SF_OK) {
        rec = index_alloc(name, static_cast<u16>(elem_cnt));
        rc = rec == nullptr ? SF_ERR_NOMEM : SF_OK;
    }
    if (rc == SF_OK) {
        rec->crc = h->cfg.crc(data, static_cast<u16>(len));
        rec->len = len;
        rec->block = static_cast<u16>(rec_block);
        rec->page = static_cast<u8>(rec_page);
        for (u32 i = 0; i < elem_cnt; ++i) {
            rec->elems()[i] = elems[i];
        }
        WriteGroup groups[kMaxPageSize / kElemSize + 1];
        rc = write_groups(h, rec, data, groups, build_write_plan(h, rec, groups));
    }
    __sf_free_data_by_elem(h, elems, rc == SF_OK ? 0 : elem_cnt);
    Free(elems);
    if (rc != SF_OK) {
        Free(rec);
        if (old == nullptr) {
            __sf_free_page(h, rec_block, rec_page);
        }
        return rc;
    }
    if (old != nullptr) {
        __sf_free_data_by_elem(h, old->elems(), old->elem_cnt);
        __sf_index_cache_delete_by_idx(h, old);
    } else {
        ++h->element_cnt;
    }
    __sf_index_cache_insert(h, rec, true);
    return SF_OK;
}

i32 format_store(sf_flash_hand_s *h)
{
    const u32 bs = h->cfg.block_sz;
    BlockBuffer buf(bs);
    if (buf.get() == nullptr) {
        PR_ERR("failed to Malloc");
        return SF_ERR_NOMEM;
    }
    for (u32 s = 0; s < h->swap_cnt; ++s) {
        const i32 rc = h->cfg.erase(swap_addr(h, s), bs);
        if (rc != SF_OK) {
            return rc;
        }
    }
    i32 rc = SF_OK;
    for (u32 b = 0; b < h->block_cnt && rc == SF_OK; ++b) {
        block_image_format(h->cfg.crc, buf.get(), bs, static_cast<u16>(b), geometry(h).bitmap_len);
        rc = __sf_block_write_direct(h, block_addr(h, b), buf.get(), bs);
    }
    if (rc == SF_OK) {
        reset_memory_state(h);
    } else {
        reindex_store(h, buf.get());
    }
    return rc;
}

}  // namespace
}  // namespace vexo::sf

using namespace vexo::sf;

extern "C" {

VEXO_API i32 sf_write(sf_flash_hand_s *hand, const char *name, const u8 *data, u32 length)
{
    if (hand == nullptr || name == nullptr || data == nullptr) {
        return SF_ERR_PARAM;
    }
    if (name_too_long(name)) {
        return SF_ERR_CONFIG;
    }
    return write_value(hand, name, data, length);
}

VEXO_API i32 sf_delete(sf_flash_hand_s *hand, const char *name)
{
    if (hand == nullptr || name == nullptr) {
        return SF_ERR_PARAM;
    }
    if (name_too_long(name)) {
        return SF_ERR_CONFIG;
    }
    sf_index_s *rec = nullptr;
    const i32 rc = __sf_find_index(hand, name, &rec);
    return rc != SF_OK ? rc : __sf_delete(hand, rec);
}

VEXO_API i32 sf_fuzzy_delete(sf_flash_hand_s *hand, const char *prefix)
{
    if (hand == nullptr || prefix == nullptr) {
        return SF_ERR_PARAM;
    }
    if (name_too_long(prefix)) {
        return SF_ERR_CONFIG;
    }
    const size_t prefix_len = strlen(prefix);
    i32 first_failure = SF_OK;
    const i32 rc = scan_index_records(
        hand, 0, [](u32, u32) { return false; },
        [&](sf_index_s *rec) {
            if (strncmp(rec->name, prefix, prefix_len) == 0) {
                PR_DEBUG("fuzzy delete name:%s  ", rec->name);
                sf_index_s *found = nullptr;
                i32 result = __sf_find_index(hand, rec->name, &found);
                if (result == SF_OK) {
                    result = __sf_delete(hand, found);
                } else {
                    PR_ERR("fuzzy delete err:%d", result);
                }
                if (first_failure == SF_OK) {
                    first_failure = result;
                }
            }
            Free(rec);
            return false;
        });
    if (first_failure != SF_OK) {
        return first_failure;
    }
    return rc == SF_ERR_NOT_FOUND ? SF_OK : rc;
}

VEXO_API i32 sf_format(sf_flash_hand_s *hand)
{
    if (hand == nullptr) {
        return SF_ERR_PARAM;
    }
    return format_store(hand);
}

}  // extern "C"
