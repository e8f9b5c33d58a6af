// Internal operations of the flash key-value store shared by its reading,
// opening and writing sides. All take an open handle; none locks.
#pragma once

#include "mem_pool.h"
#include "sf_kv.h"
#include "sf_layout.h"

namespace vexo::sf {

// A block-sized work buffer from the library's allocator.
class BlockBuffer {
public:
    explicit BlockBuffer(u32 size) : p_(static_cast<u8 *>(Malloc(size))) {}
    ~BlockBuffer() { Free(p_); }
    BlockBuffer(const BlockBuffer &) = delete;
    BlockBuffer &operator=(const BlockBuffer &) = delete;
    u8 *get() const { return p_; }

private:
    u8 *p_;
};

Geometry geometry(const sf_flash_hand_s *h);
u32 block_addr(const sf_flash_hand_s *h, u32 block);
u32 swap_addr(const sf_flash_hand_s *h, u32 slot);

// ---- AES-128-ECB in place over whole 16-byte units ---------------------------
// A failure is logged as "<function> err when <what>" with its result.
i32 aes_crypt(const u8 key[SF_KEY_LEN], u8 *buf, u32 len, bool encrypt, const char *what);
i32 data_decrypt(const sf_flash_hand_s *h, u8 *buf, u32 len);

// ---- block access (sf_block_io.cpp) ---------------------------------------------
// The first n bytes (at most a page) of a page, decrypted.
i32 _get_data_from_block(const sf_flash_hand_s *h, u32 block, u32 page, u8 *buf, u32 n);
// Reads a whole data block; 6 for an invalid block when verify is set.
i32 __sf_block_read(const sf_flash_hand_s *h, bool verify, bool decrypt, u32 block, u8 *buf, u32 buf_sz);
// The same for a swap slot; its validity test leaves out the block number.
i32 __sf_swap_block_read(const sf_flash_hand_s *h, bool verify, bool decrypt, u32 slot, u8 *buf, u32 buf_sz);
// Reads a data block or swap slot and verifies it as stored, then decrypted;
// *plain tells that it was valid as stored (unencrypted). 0, 6 or a failure.
i32 read_block_any(const sf_flash_hand_s *h, bool swap, u32 index, bool *plain, u8 *buf);
i32 index_check(const sf_flash_hand_s *h, const u8 *img);
// Both writes encrypt the image in place.
i32 __sf_block_write_direct(sf_flash_hand_s *h, u32 addr, u8 *img, u32 len);
i32 __sf_swap_block_write(sf_flash_hand_s *h, u8 *img, u32 len);
// Writes the copy in a swap slot back over its block when that block is
// not valid or older than the copy; an invalid slot is passed over.
i32 repair_from_slot(sf_flash_hand_s *h, u32 slot, u8 *buf);
// The first 15 + bitmap bytes of a block's page 0, decrypted.
i32 read_block_header(const sf_flash_hand_s *h, u32 block, u8 *hdr, u32 hdr_sz);
constexpr u32 kHeaderReadMax = kHdBitmapOffset + kMaxBlockPages / 8 + kAesUnit;
// The platform's reset request, after a block that cannot be trusted.
void request_system_reset();

// ---- page map (sf_index.cpp) -------------------------------------------------------
bool page_taken(const sf_flash_hand_s *h, u32 page_no);
// Set / clear a page's bit; the free count follows only real changes.
void page_take(sf_flash_hand_s *h, u32 page_no);
void page_release(sf_flash_hand_s *h, u32 page_no);
// Takes the record's own page and its extents' pages; false, with the map
// unchanged, when any of them is taken already or named twice.
bool take_record_pages(sf_flash_hand_s *h, const sf_index_s *rec);
// Clears the map, cache, counts and cursors: an empty store.
void reset_memory_state(sf_flash_hand_s *h);

// ---- index records and lookups (sf_index.cpp) ---------------------------------------
i32 __make_sf_index(const sf_flash_hand_s *h, u32 block, u32 page, sf_index_s **out);
// Every record of a decrypted block image taken into the map and the cache.
i32 __make_index_cache(sf_flash_hand_s *h, const u8 *img, u32 block);
void __sf_index_cache_insert(sf_flash_hand_s *h, sf_index_s *rec, bool replace);
// Frees the cached record that is rec or has its name; rec itself when not cached.
void __sf_index_cache_delete_by_idx(sf_flash_hand_s *h, sf_index_s *rec);
void free_index_cache(sf_flash_hand_s *h);
// Rebuilds the map and cache from flash after a failed format; pages of a
// block that does not read back valid are all marked taken.
void reindex_store(sf_flash_hand_s *h, u8 *img);
// The record is owned by the cache.
i32 __sf_find_index(sf_flash_hand_s *h, const char *name, sf_index_s **out);
bool name_too_long(const char *name);

// Visits the index records in block, byte and bit order from page number
// from_page on, reading each block's bitmap once. skip(block, page) leaves a
// record unread; visit(rec) owns the record and returns true to stop. A
// record that fails its checks has its page given back and is passed over.
// 0 when visit stopped, 4 at the end of the area, or a read failure.
template <typename Skip, typename Visit>
i32 scan_index_records(sf_flash_hand_s *h, u32 from_page, Skip skip, Visit visit)
{
    for (u32 b = from_page / h->block_pages; b < h->block_cnt; ++b) {
        const u32 bitmap_len = (h->block_pages + 7u) / 8u;
        u8 hdr[kHeaderReadMax];
        i32 rc = read_block_header(h, b, hdr, kHdBitmapOffset + bitmap_len);
        if (rc != SF_OK) {
            return rc;
        }
        const u32 first = b == from_page / h->block_pages ? from_page % h->block_pages : 0;
        for (u32 p = first > 0 ? first : 1; p < h->block_pages; ++p) {
            if (!bitmap_test(hdr, p) || skip(b, p)) {
                continue;
            }
            sf_index_s *rec = nullptr;
            rc = __make_sf_index(h, b, p, &rec);
            if (rc == SF_ERR_INDEX) {
                page_release(h, b * h->block_pages + p);
                continue;
            }
            if (rc != SF_OK) {
                return rc;
            }
            if (visit(rec)) {
                return SF_OK;
            }
        }
    }
    return SF_ERR_NOT_FOUND;
}

// ---- allocation (sf_alloc.cpp) --------------------------------------------------------
i32 __sf_alloc_page(sf_flash_hand_s *h, u32 *block, u32 *page);
i32 __sf_free_page(sf_flash_hand_s *h, u32 block, u32 page);
void __sf_free_data_by_elem(sf_flash_hand_s *h, const sf_data_elem_s *elems, u32 cnt);
i32 __sf_alloc_data_elem_by_len(sf_flash_hand_s *h, u32 len, sf_data_elem_s **elems, u32 *cnt,
                                const char *name);

}  // namespace vexo::sf
