// On-flash formats of the flash key-value store. Everything read from flash
// is checked here before the store trusts a count, an offset or a length.
#include "sf_layout.h"

#include <string.h>

#include "mem_pool.h"

namespace vexo::sf {

// Limits: a page is the smallest 128 x 2^k whose header room after the
// 15 fixed bytes holds a bit per page; at most 256 pages a block (one-byte
// page indexes) and 65535 blocks; whole pages in a block; a page map with
// no bits past the last page; a block-aligned data area and every area
// inside the 32-bit address space.
bool geometry_of(const sf_flash_cfg_s &cfg, Geometry *out)
{
    const u32 block_sz = cfg.block_sz;
    if (block_sz < kBasePageSize || cfg.flash_sz < block_sz || cfg.swap_flash_sz < block_sz) {
        return false;
    }
    u32 page_sz = kBasePageSize;
    // Doubling the page widens the header room and halves the page count, so the loop ends. A
    // 4096-byte block has 32 pages of 128, well within (128 - 15) * 8 = 904 bits, and keeps the
    // base size.
    while ((page_sz - kHdBitmapOffset) * 8 < block_sz / page_sz) {
        page_sz *= 2;
    }
    const u32 block_pages = block_sz / page_sz;
    const u32 block_cnt = cfg.flash_sz / block_sz;
    const u32 swap_cnt = cfg.swap_flash_sz / block_sz;
    const u64 total_pages = static_cast<u64>(block_cnt) * block_pages;
    if (page_sz > kMaxPageSize || block_sz % page_sz != 0 || block_pages > kMaxBlockPages || block_cnt > kMaxBlocks ||
        swap_cnt > kMaxBlocks || total_pages % 8 != 0 || cfg.start_addr % block_sz != 0) {
        return false;
    }
    const u64 space = u64{1} << 32;
    // The sums are 64-bit, and an area may end exactly at 2^32, so its last byte can be the
    // highest address.
    if (cfg.start_addr + static_cast<u64>(block_cnt) * block_sz > space ||
        cfg.swap_start_addr + static_cast<u64>(swap_cnt) * block_sz > space ||
        cfg.key_restore_addr + static_cast<u64>(block_sz) > space) {
        return false;
    }
    *out = Geometry{page_sz, block_pages, block_cnt, swap_cnt, static_cast<u32>(total_pages), (block_pages + 7) / 8};
    return true;
}

// ---- block header ------------------------------------------------------------

u32 block_checksum(sf_checksum_cb crc, const u8 *img, u32 block_sz)
{
    return crc(img + kHdCrcStart, static_cast<u16>(block_sz - kHdCrcStart));
}

bool block_image_valid(sf_checksum_cb crc, const u8 *img, u32 block_sz, i32 expected_block)
{
    if (get_be32(img) != kBlockMagic) {
        return false;
    }
    // A negative expected_block leaves the number out, as a swap slot needs: its copy carries the
    // number of the block it came from.
    if (expected_block >= 0 && block_number(img) != expected_block) {
        return false;
    }
    return get_be32(img + kHdCrcOffset) == block_checksum(crc, img, block_sz);
}

u16 block_number(const u8 *img) { return get_be16(img + kHdBlockOffset); }
u32 block_write_cnt(const u8 *img) { return get_be32(img + kHdWriteCntOffset); }

void block_image_format(sf_checksum_cb crc, u8 *img, u32 block_sz, u16 block, u32 bitmap_len)
{
    memset(img, 0xFF, block_sz);
    put_be32(img, kBlockMagic);
    put_be16(img + kHdBlockOffset, block);
    put_be32(img + kHdWriteCntOffset, 0);
    img[kHdBitmapLenOffset] = static_cast<u8>(bitmap_len);
    // The fill above left these bits at 1, which would mark every page as an index record. The
    // checksum follows once the header is complete.
    memset(img + kHdBitmapOffset, 0, bitmap_len);
    block_image_set_checksum(crc, img, block_sz);
}

void block_image_set_checksum(sf_checksum_cb crc, u8 *img, u32 block_sz)
{
    put_be32(img + kHdCrcOffset, block_checksum(crc, img, block_sz));
}

// The counter stops at its maximum: wrapping to 0 would make the swap copy
// of the previous version look newer, and the next opening would write that
// copy back over this one.
void block_image_seal_rewrite(sf_checksum_cb crc, u8 *img, u32 block_sz)
{
    // A count of 7 becomes 8. The checksum is taken after the count is stored, so call this once
    // all other changes to the image are done.
    const u32 cnt = block_write_cnt(img);
    put_be32(img + kHdWriteCntOffset, cnt == UINT32_MAX ? cnt : cnt + 1);
    block_image_set_checksum(crc, img, block_sz);
}

// A set bit marks a page that holds an index record; page 10 is bit 2 of the second bitmap byte.
// Value pages have no bit here and are known through the records' extents.
bool bitmap_test(const u8 *img, u32 page) { return (img[kHdBitmapOffset + page / 8] >> (page % 8)) & 1u; }

// Changes the image alone: the block's checksum has to be set again before the image is written,
// and the in-memory page map is kept separately.
void bitmap_assign(u8 *img, u32 page, bool set)
{
    u8 &byte = img[kHdBitmapOffset + page / 8];
    const u8 bit = static_cast<u8>(1u << (page % 8));
    byte = set ? static_cast<u8>(byte | bit) : static_cast<u8>(byte & ~bit);
}

// ---- index records -------------------------------------------------------------

namespace {
// Fields are packed without padding, so the two-byte extent count sits at the odd offset 11. That
// is why they go through the byte-wise get and put helpers instead of a struct.
constexpr u32 kIdxCrcOffset = 0;
constexpr u32 kIdxLenOffset = 4;
constexpr u32 kIdxBlockOffset = 8;
constexpr u32 kIdxPageOffset = 10;
constexpr u32 kIdxElemCntOffset = 11;
constexpr u32 kIdxReservedOffset = 13;
}  // namespace

bool index_peek_size(const u8 *head, u32 page_sz, u32 *size)
{
    const u32 name_len = head[kIdxNameLenOffset];
    const u32 n = index_size(name_len, get_be16(head + kIdxElemCntOffset));
    // name_len counts the terminator, so 1 is an empty name and SF_NAME_MAX_LEN + 1 the longest. A
    // record has to fit in one page, and size is not set when a test fails.
    if (name_len < 1 || name_len > SF_NAME_MAX_LEN + 1 || n > page_sz) {
        return false;
    }
    *size = n;
    return true;
}

// Both ends belong to the extent: 3 to 5 is 3 pages. The end must not lie before the start, or the
// result wraps; index_decode checks this for records from flash.
u32 elem_pages(const sf_data_elem_s &e) { return static_cast<u32>(e.end_page) - e.start_page + 1; }

u32 elems_pages(const sf_data_elem_s *elems, u32 cnt)
{
    u32 pages = 0;
    for (u32 i = 0; i < cnt; ++i) {
        pages += elem_pages(elems[i]);
    }
    return pages;
}

sf_index_s *index_alloc(const char *name, u16 elem_cnt)
{
    // The extents lie in the same allocation behind the struct, so a single Free releases the
    // record. They are not cleared, and the caller must fill all elem_cnt of them.
    auto *rec = static_cast<sf_index_s *>(Malloc(sizeof(sf_index_s) + elem_cnt * sizeof(sf_data_elem_s)));
    if (rec == nullptr) {
        return nullptr;
    }
    memset(rec, 0, sizeof(sf_index_s));
    const size_t n = strlen(name);
    // The copy is bounded by the name alone, so its length must have been checked before;
    // index_decode relies on index_peek_size for that.
    memcpy(rec->name, name, n + 1);
    rec->name_len = static_cast<u8>(n + 1);
    rec->elem_cnt = elem_cnt;
    return rec;
}

i32 index_decode(const u8 *bytes, u32 n, const Geometry &geo, u16 block, u8 page, sf_index_s **out)
{
    u32 size = 0;
    if (n < kIdxFixedSize || !index_peek_size(bytes, geo.page_sz, &size) || size > n) {
        return SF_ERR_INDEX;
    }
    const u32 name_len = bytes[kIdxNameLenOffset];
    const char *name = reinterpret_cast<const char *>(bytes + kIdxFixedSize);
    // The last byte is tested first, so strlen stops inside the record. A terminator further
    // forward is refused too, as is a record whose stored block and page are not where it was
    // read.
    if (name[name_len - 1] != '\0' || strlen(name) != name_len - 1 || get_be16(bytes + kIdxBlockOffset) != block ||
        bytes[kIdxPageOffset] != page) {
        return SF_ERR_INDEX;
    }
    const u16 elem_cnt = get_be16(bytes + kIdxElemCntOffset);
    const u8 *elem_bytes = bytes + kIdxFixedSize + name_len;
    u32 pages = 0;
    for (u32 i = 0; i < elem_cnt; ++i) {
        const u8 *e = elem_bytes + i * kElemSize;
        // Page 0 is the block header, so an extent starts at 1 or later. These limits also keep
        // the page map indexes computed from the record in range.
        if (get_be16(e) >= geo.block_cnt || e[2] < 1 || e[2] > e[3] || e[3] >= geo.block_pages) {
            return SF_ERR_INDEX;
        }
        pages += static_cast<u32>(e[3]) - e[2] + 1;
    }
    // Every page full but the last: the length decides the page count.
    const u32 len = get_be32(bytes + kIdxLenOffset);
    // A length of 300 on 128-byte pages needs (300 + 127) / 128 = 3 pages, and a length of 0 none.
    // This lets the value reader fill its buffer completely from the extents.
    if (pages != (static_cast<u64>(len) + geo.page_sz - 1) / geo.page_sz) {
        return SF_ERR_INDEX;
    }
    sf_index_s *rec = index_alloc(name, elem_cnt);
    if (rec == nullptr) {
        return SF_ERR_NOMEM;
    }
    rec->crc = get_be32(bytes + kIdxCrcOffset);
    rec->len = len;
    rec->block = block;
    rec->page = page;
    for (u32 i = 0; i < elem_cnt; ++i) {
        const u8 *e = elem_bytes + i * kElemSize;
        rec->elems()[i] = sf_data_elem_s{get_be16(e), e[2], e[3]};
    }
    *out = rec;
    return SF_OK;
}

// out needs room for the whole record. rec.block and rec.page must already name the place it will
// be written to, because index_decode refuses a record found elsewhere.
void index_encode(const sf_index_s &rec, u8 *out)
{
    put_be32(out + kIdxCrcOffset, rec.crc);
    put_be32(out + kIdxLenOffset, rec.len);
    put_be16(out + kIdxBlockOffset, rec.block);
    out[kIdxPageOffset] = rec.page;
    put_be16(out + kIdxElemCntOffset, rec.elem_cnt);
    put_be32(out + kIdxReservedOffset, 0);
    out[kIdxNameLenOffset] = rec.name_len;
    memcpy(out + kIdxFixedSize, rec.name, rec.name_len);
    u8 *e = out + kIdxFixedSize + rec.name_len;
    for (u32 i = 0; i < rec.elem_cnt; ++i, e += kElemSize) {
        put_be16(e, rec.elems()[i].block);
        e[2] = rec.elems()[i].start_page;
        e[3] = rec.elems()[i].end_page;
    }
}

// ---- key block ---------------------------------------------------------------------

bool key_block_valid(sf_checksum_cb crc, const u8 *img)
{
    // The checksum covers the salt alone, so a change in the rest of the block goes unnoticed
    // here.
    return get_be32(img) == kKeyMagic &&
           get_be32(img + kHdCrcOffset) == crc(img + kKeySaltOffset, static_cast<u16>(SF_KEY_LEN));
}

void key_block_build(sf_checksum_cb crc, u8 *img, u32 block_sz, const u8 salt[SF_KEY_LEN])
{
    memset(img, 0xFF, block_sz);
    put_be32(img, kKeyMagic);
    memcpy(img + kKeySaltOffset, salt, SF_KEY_LEN);
    // Computed from the salt in the image, so it has to follow the copy above.
    put_be32(img + kHdCrcOffset, crc(img + kKeySaltOffset, static_cast<u16>(SF_KEY_LEN)));
}

}  // namespace vexo::sf
