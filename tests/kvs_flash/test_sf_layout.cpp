// On-flash formats of the flash key-value store: geometry limits, the byte
// sum, and the checks every index record read from flash must pass.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "mem_pool.h"
#include "sf_layout.h"
#include "vexo_hal.h"

namespace {

using namespace vexo::sf;

// Checks the on-flash layout code with plain byte arrays and no flash. Geometry tests build a
// configuration and compare the page and block figures derived from it, or expect a refusal. The
// record tests encode one known index record, then decode it whole or with a few bytes
// overwritten. Decoding must give the same record back or SF_ERR_INDEX, since a record's lengths,
// pages and extents come from flash.
sf_flash_cfg_s cfg_with(u32 start, u32 size, u32 block, u32 swap_size)
{
    sf_flash_cfg_s cfg{};
    cfg.start_addr = start;
    cfg.flash_sz = size;
    cfg.block_sz = block;
    cfg.swap_start_addr = 0x100000;
    cfg.swap_flash_sz = swap_size;
    cfg.key_restore_addr = 0x200000;
    return cfg;
}

TEST(SfLayout, GeometryOfUsualBlockSizes)
{
    Geometry g{};
    // 4096 / 128 gives 32 pages a block, whose map needs 32 / 8 = 4 bytes, and 8 blocks of 32
    // pages make 256.
    ASSERT_TRUE(geometry_of(cfg_with(0, 8 * 4096, 4096, 4096), &g));
    EXPECT_EQ(g.page_sz, 128u);
    EXPECT_EQ(g.block_pages, 32u);
    EXPECT_EQ(g.bitmap_len, 4u);
    EXPECT_EQ(g.block_cnt, 8u);
    EXPECT_EQ(g.total_pages, 256u);

    ASSERT_TRUE(geometry_of(cfg_with(0, 2 * 32768 + 100, 32768, 3 * 32768), &g));
    EXPECT_EQ(g.page_sz, 128u);
    EXPECT_EQ(g.block_pages, 256u);
    EXPECT_EQ(g.block_cnt, 2u);  // the remainder is not used
    EXPECT_EQ(g.swap_cnt, 3u);
}

TEST(SfLayout, GeometryRefusesWhatTheLayoutCannotHold)
{
    struct Case {
        const char *what;
        sf_flash_cfg_s cfg;
    };
    // Several cases sit next to a limit: 65536 / 128 is 512 pages, 384 / 128 is 3 pages and so
    // does not fill a map byte, and 0xFFFFF000 + 0x2000 runs past 32 bits.
    const Case cases[] = {
        {"more than 256 pages a block", cfg_with(0, 65536, 65536, 65536)},
        {"unaligned data area", cfg_with(4096 + 128, 4096, 4096, 4096)},
        {"data area below one block", cfg_with(0, 4095, 4096, 4096)},
        {"swap area below one block", cfg_with(0, 4096, 4096, 4095)},
        {"block not whole pages", cfg_with(0, 4000, 4000, 4000)},
        {"block smaller than a page", cfg_with(0, 96, 96, 96)},
        {"page map with bits past the last page", cfg_with(0, 384, 384, 384)},
        {"data area past the address space", cfg_with(0xFFFFF000u, 0x2000, 4096, 4096)},
    };
    for (const Case &c : cases) {
        Geometry g{};
        EXPECT_FALSE(geometry_of(c.cfg, &g)) << c.what;
    }
}

TEST(SfLayout, Sum32CountsTheLengthModulo65536)
{
    // The byte values add up as 97 + 98 + 99 = 294.
    EXPECT_EQ(sum32(reinterpret_cast<const u8 *>("abc"), 3), 294u);
    std::vector<u8> ones(65536 + 10, 1);
    // A 16-bit length: 65546 bytes count as 10.
    EXPECT_EQ(sum32(ones.data(), static_cast<u16>(ones.size())), 10u);
}

// A record for "ab" at page 5 of block 2: 300 bytes in pages 6-7 of block 2
// and page 1 of block 3.
class SfIndexRecord : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vexo_os_intf_init(); }

    void SetUp() override
    {
        sf_index_s *rec = index_alloc("ab", 2);
        rec->crc = 0x01020304;
        rec->len = 300;
        rec->block = 2;
        rec->page = 5;
        rec->elems()[0] = sf_data_elem_s{2, 6, 7};
        rec->elems()[1] = sf_data_elem_s{3, 1, 1};
        // The page starts as 0xFF, the state of erased NOR flash, so bytes after the encoded
        // record look unwritten.
        bytes_.assign(geo_.page_sz, 0xFF);
        index_encode(*rec, bytes_.data());
        Free(rec);
    }

    // Decodes as if the bytes had been read from block 2, page 5, which the record must name
    // itself. Only the code is returned; the record is freed here.
    i32 decode(const std::vector<u8> &bytes, u32 n = 128)
    {
        sf_index_s *rec = nullptr;
        const i32 rc = index_decode(bytes.data(), n, geo_, 2, 5, &rec);
        Free(rec);
        return rc;
    }

    const Geometry geo_{128, 32, 8, 2, 256, 4};
    std::vector<u8> bytes_;
};

TEST_F(SfIndexRecord, RoundTrip)
{
    // The name length counts the NUL, so "ab" has 3: 18 fixed bytes + 3 + 2 extents of 4 bytes =
    // 29.
    EXPECT_EQ(index_size(3, 2), 29u);
    sf_index_s *rec = nullptr;
    // Exactly 29 bytes are offered, the smallest count that can hold this record.
    ASSERT_EQ(index_decode(bytes_.data(), 29, geo_, 2, 5, &rec), SF_OK);
    EXPECT_STREQ(rec->name, "ab");
    EXPECT_EQ(rec->name_len, 3);
    EXPECT_EQ(rec->crc, 0x01020304u);
    EXPECT_EQ(rec->len, 300u);
    ASSERT_EQ(rec->elem_cnt, 2);
    EXPECT_EQ(rec->elems()[1].block, 3);
    EXPECT_EQ(elems_pages(rec->elems(), rec->elem_cnt), 3u);
    Free(rec);
    // Big-endian on flash.
    EXPECT_EQ(bytes_[0], 0x01);
    // 300 is 0x012C, so the last byte of the length field is 0x2C.
    EXPECT_EQ(bytes_[7], 300 & 0xFF);
}

TEST_F(SfIndexRecord, DamagedRecordsAreRefused)
{
    struct Case {
        const char *what;
        u32 offset;
        std::vector<u8> patch;
    };
    // Offsets: 4 length, 8 block, 10 page, 11 extent count, 17 name length,
    // 18 name, 21 first extent, 25 second extent.
    const Case cases[] = {
        {"name length 0", 17, {0}},
        {"name length 34", 17, {34}},
        {"name without terminator", 20, {'c'}},
        {"NUL inside the name", 19, {0}},
        {"record names another block", 8, {0, 3}},
        {"record names another page", 10, {6}},
        {"extent block past the area", 21, {0, 8}},
        {"extent on the header page", 23, {0}},
        {"extent first page after its last", 25, {0, 3, 2, 1}},
        {"extent past the block", 24, {32}},
        {"length longer than its pages", 4, {0, 0, 1, 0x81}},
        {"length shorter than its pages", 4, {0, 0, 1, 0}},
        {"length that would overflow an allocation", 4, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"extent count that does not fit the page", 11, {0x40, 0}},
        {"extent count past the bytes read", 11, {0, 3}},
    };
    for (const Case &c : cases) {
        std::vector<u8> bytes = bytes_;
        // Each patch starts from the good record, so one field is wrong at a time. For the
        // lengths, 0x181 is 385 bytes, one more than three pages hold, and 0x100 is 256 bytes,
        // which need only two. An extent count of 3 needs 18 + 3 + 12 = 33 bytes where 29 were
        // read.
        memcpy(bytes.data() + c.offset, c.patch.data(), c.patch.size());
        EXPECT_EQ(decode(bytes, 29), SF_ERR_INDEX) << c.what;
    }
    EXPECT_EQ(decode(bytes_, 17), SF_ERR_INDEX) << "fewer bytes than the fixed part";
    EXPECT_EQ(decode(bytes_, 29), SF_OK);
}

}  // namespace
