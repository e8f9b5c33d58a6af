// The flash key-value store's on-flash formats: geometry, block header,
// index records and the key block. Pure functions over byte spans, all
// integers big-endian; nothing here touches flash, keys or the allocator
// except the record decoder, which hands out a new record.
#pragma once

#include <stddef.h>

#include "byte_order.h"
#include "sf_kv.h"

// An index record in memory: the fields of its flash form and its extents,
// which follow the record in the same allocation.
struct sf_index_s {
    u32 crc;      // checksum of the value
    u32 len;      // value length in bytes
    u16 block;    // where the record itself lies
    u8 page;
    u16 elem_cnt;
    u8 name_len;  // with the NUL, 1 to 33
    char name[SF_NAME_MAX_LEN + 1];

    sf_data_elem_s *elems() { return reinterpret_cast<sf_data_elem_s *>(this + 1); }
    const sf_data_elem_s *elems() const { return reinterpret_cast<const sf_data_elem_s *>(this + 1); }
};
static_assert(sizeof(sf_index_s) % alignof(sf_data_elem_s) == 0, "extents follow the record");

namespace vexo::sf {

constexpr u32 kBlockMagic = 0x98761234u;
constexpr u32 kKeyMagic = 0x13579753u;
constexpr u32 kAesUnit = 16;
constexpr u32 kBasePageSize = 128;
// With at most 256 pages a block the smallest page always has room for the
// bitmap, so every accepted geometry has 128-byte pages.
constexpr u32 kMaxPageSize = kBasePageSize;
constexpr u32 kMaxBlockPages = 256;  // page indexes are one byte
constexpr u32 kMaxBlocks = 65535;

// Block header: magic, checksum, block number, write counter, bitmap length,
// then the index bitmap, all in page 0.
constexpr u32 kHdCrcOffset = 4;
constexpr u32 kHdBlockOffset = 8;
constexpr u32 kHdWriteCntOffset = 10;
constexpr u32 kHdBitmapLenOffset = 14;
constexpr u32 kHdBitmapOffset = 15;
constexpr u32 kHdCrcStart = 8;  // the checksum covers bytes 8 to the end of the block

// Index record: fixed part, then the name with its NUL, then the extents.
constexpr u32 kIdxFixedSize = 18;
constexpr u32 kIdxNameLenOffset = 17;
constexpr u32 kElemSize = 4;

// Key block: magic, checksum of the salt, 16 salt bytes.
constexpr u32 kKeySaltOffset = 8;
constexpr u32 kKeyUsedSize = kKeySaltOffset + SF_KEY_LEN;

using vexo::get_be16;
using vexo::get_be32;
using vexo::put_be16;
using vexo::put_be32;
using vexo::sum32;

// Page size, pages per block and the derived counts for a configuration.
struct Geometry {
    u32 page_sz;
    u32 block_pages;
    u32 block_cnt;
    u32 swap_cnt;
    u32 total_pages;
    u32 bitmap_len;
};
// true when the areas fit the layout's limits (see the definition).
bool geometry_of(const sf_flash_cfg_s &cfg, Geometry *out);

// ---- block header ----------------------------------------------------------
u32 block_checksum(sf_checksum_cb crc, const u8 *img, u32 block_sz);
// Magic and checksum; the block number too unless expected_block is negative.
bool block_image_valid(sf_checksum_cb crc, const u8 *img, u32 block_sz, i32 expected_block);
u16 block_number(const u8 *img);
u32 block_write_cnt(const u8 *img);
// An empty block: 0xFF fill, magic, number, counter 0, zero bitmap, checksum.
void block_image_format(sf_checksum_cb crc, u8 *img, u32 block_sz, u16 block, u32 bitmap_len);
void block_image_set_checksum(sf_checksum_cb crc, u8 *img, u32 block_sz);
// Write counter + 1 and a new checksum, before the image is written again.
void block_image_seal_rewrite(sf_checksum_cb crc, u8 *img, u32 block_sz);
bool bitmap_test(const u8 *img, u32 page);
void bitmap_assign(u8 *img, u32 page, bool set);

// ---- index records ---------------------------------------------------------
constexpr u32 index_size(u32 name_len, u32 elem_cnt) { return kIdxFixedSize + name_len + kElemSize * elem_cnt; }
// The whole record's size from its first 18 bytes; false when the record
// cannot fit a page of page_sz bytes or its name length is out of range.
bool index_peek_size(const u8 *head, u32 page_sz, u32 *size);
// Decodes and validates a record read from page `page` of block `block`:
// name and terminator, position, every extent inside the geometry, and a
// length that fills exactly its extents' pages. 0, SF_ERR_INDEX or
// SF_ERR_NOMEM.
i32 index_decode(const u8 *bytes, u32 n, const Geometry &geo, u16 block, u8 page, sf_index_s **out);
void index_encode(const sf_index_s &rec, u8 *out);
// A new record with room for elem_cnt extents, name and counts filled in;
// NULL without memory.
sf_index_s *index_alloc(const char *name, u16 elem_cnt);
u32 elem_pages(const sf_data_elem_s &e);
u32 elems_pages(const sf_data_elem_s *elems, u32 cnt);

// ---- key block ---------------------------------------------------------------
bool key_block_valid(sf_checksum_cb crc, const u8 *img);
void key_block_build(sf_checksum_cb crc, u8 *img, u32 block_sz, const u8 salt[SF_KEY_LEN]);

}  // namespace vexo::sf
