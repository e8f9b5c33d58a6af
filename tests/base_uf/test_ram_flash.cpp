// The RAM NOR-flash stand-in: NOR semantics, counters and power cuts, which
// the flash stores' power-loss tests rely on.
#include <gtest/gtest.h>

#include "ram_flash.h"
#include "vexo_hal.h"

using namespace vexo_test;

namespace
{

// Exercises the RAM flash through the HAL calls and checks the outcome in its bytes and counters.
// The fixture installs eight sectors of 256 bytes at a base address other than 0. HAL calls take
// addresses that include this base, while ram_flash_bytes() is indexed from 0, so a test can look
// at the array even while the power is cut and reads fail.
constexpr u32 kRamFlashBase = 0x40000;
constexpr u32 kRamFlashSector = 256;

class RamFlash : public ::testing::Test
{
   protected:
    void SetUp() override { ram_flash_install(8 * kRamFlashSector, kRamFlashSector, kRamFlashBase); }
    void TearDown() override { ram_flash_uninstall(); }
};

TEST_F(RamFlash, ProgramsClearBitsAndEraseSetsWholeSectors)
{
    // The second write can only clear bits: 0xF0 & 0x0F leaves 0x00, and 0x3C & 0xFF leaves 0x3C.
    const u8 a[2] = {0xF0, 0x3C};
    const u8 b[2] = {0x0F, 0xFF};
    ASSERT_EQ(vexo_hal_flash_write(kRamFlashBase + 10, a, 2), 0);
    ASSERT_EQ(vexo_hal_flash_write(kRamFlashBase + 10, b, 2), 0);
    u8 got[2] = {};
    ASSERT_EQ(vexo_hal_flash_read(kRamFlashBase + 10, got, 2), 0);
    EXPECT_EQ(got[0], 0x00);
    EXPECT_EQ(got[1], 0x3C);

    ASSERT_EQ(vexo_hal_flash_erase(kRamFlashBase, kRamFlashSector), 0);
    ASSERT_EQ(vexo_hal_flash_read(kRamFlashBase + 10, got, 2), 0);
    EXPECT_EQ(got[0], 0xFF);
    EXPECT_EQ(got[1], 0xFF);
}

TEST_F(RamFlash, RefusesUnalignedErasesAndAccessesOutsideTheArray)
{
    struct Case {
        u32 addr;
        u32 size;
    };
    // In order: a start off the sector boundary, half a sector, no length, a sector below the
    // base, and two sectors starting at the last one.
    constexpr Case kErases[] = {
        {kRamFlashBase + 1, kRamFlashSector},
        {kRamFlashBase, kRamFlashSector / 2},
        {kRamFlashBase, 0},
        {kRamFlashBase - kRamFlashSector, kRamFlashSector},
        {kRamFlashBase + 7 * kRamFlashSector, 2 * kRamFlashSector},
    };
    // A zero byte in sector 0 would turn to 0xFF if one of the refused erases got through.
    ram_flash_bytes()[0] = 0x00;
    for (const Case &c : kErases) {
        EXPECT_EQ(vexo_hal_flash_erase(c.addr, c.size), -1) << std::hex << c.addr << " " << c.size;
    }
    EXPECT_EQ(ram_flash_bytes()[0], 0x00);
    u8 buf[4] = {};
    EXPECT_EQ(vexo_hal_flash_read(kRamFlashBase + 8 * kRamFlashSector - 2, buf, 4), -1);
    EXPECT_EQ(vexo_hal_flash_write(kRamFlashBase - 1, buf, 2), -1);
    EXPECT_EQ(ram_flash_mutations(), 0u) << "refused calls are not mutations";
    // The erase counter counts calls, so the five refused ones are in it.
    EXPECT_EQ(ram_flash_counters().erases, 5u);
}

TEST_F(RamFlash, TheNthMutationIsTornAndNothingReachesTheArrayAfterIt)
{
    struct Case {
        TornWrite torn;
        bool erase;
        u32 expect_changed;  // bytes of the sector that the torn call changed
    };
    constexpr Case kCases[] = {
        {TornWrite::kNone, true, 0},
        {TornWrite::kHalf, true, kRamFlashSector / 2},
        {TornWrite::kFull, true, kRamFlashSector},
        {TornWrite::kNone, false, 0},
        {TornWrite::kHalf, false, kRamFlashSector / 2},
        {TornWrite::kFull, false, kRamFlashSector},
    };
    const std::vector<u8> zeros(kRamFlashSector, 0x00);
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << "erase " << c.erase << " torn " << static_cast<int>(c.torn));
        ram_flash_install(8 * kRamFlashSector, kRamFlashSector, kRamFlashBase);
        ASSERT_EQ(vexo_hal_flash_write(kRamFlashBase, zeros.data(), kRamFlashSector), 0);
        ASSERT_EQ(vexo_hal_flash_erase(kRamFlashBase, kRamFlashSector), 0);
        // An erase case starts from zeros and a write case from 0xFF, so each byte the torn call
        // reaches differs from before.
        if (c.erase) {
            ASSERT_EQ(vexo_hal_flash_write(kRamFlashBase, zeros.data(), kRamFlashSector), 0);
        }
        // Two untouched mutations, then the torn one.
        ram_flash_cut_power_at(3, c.torn);
        ASSERT_EQ(vexo_hal_flash_erase(kRamFlashBase + kRamFlashSector, kRamFlashSector), 0);
        // Leaves a 0x00 in sector 1, which shows further down whether the erase after the cut was
        // kept out.
        ASSERT_EQ(vexo_hal_flash_write(kRamFlashBase + kRamFlashSector, zeros.data(), 1), 0);
        const i32 rc = c.erase ? vexo_hal_flash_erase(kRamFlashBase, kRamFlashSector)
                               : vexo_hal_flash_write(kRamFlashBase, zeros.data(), kRamFlashSector);
        // The cut call reports failure even with kFull, where the whole sector has changed: a
        // caller cannot tell from the result how much was done.
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(ram_flash_power_is_cut());
        const u8 before = c.erase ? 0x00 : 0xFF;
        u32 changed = 0;
        for (u32 i = 0; i < kRamFlashSector; ++i) {
            changed += ram_flash_bytes()[i] != before ? 1 : 0;
        }
        EXPECT_EQ(changed, c.expect_changed);

        u8 b = 0;
        EXPECT_EQ(vexo_hal_flash_read(kRamFlashBase, &b, 1), -1);
        EXPECT_EQ(vexo_hal_flash_erase(kRamFlashBase + kRamFlashSector, kRamFlashSector), -1);
        EXPECT_EQ(ram_flash_bytes()[kRamFlashSector], 0x00) << "an erase after the cut reached the array";
        ram_flash_restore_power();
        EXPECT_EQ(vexo_hal_flash_read(kRamFlashBase, &b, 1), 0);
        EXPECT_EQ(vexo_hal_flash_erase(kRamFlashBase + kRamFlashSector, kRamFlashSector), 0);
    }
}

TEST_F(RamFlash, CountsCallsAndServesTheDescriptions)
{
    u8 b = 0;
    (void)vexo_hal_flash_read(kRamFlashBase, &b, 1);
    (void)vexo_hal_flash_write(kRamFlashBase, &b, 1);
    (void)vexo_hal_flash_erase(kRamFlashBase, kRamFlashSector);
    (void)vexo_hal_flash_erase(kRamFlashBase + 1, kRamFlashSector);
    // The unaligned erase counts as a call but not as a mutation: two erases, yet two mutations,
    // the write and the aligned erase.
    const RamFlashCounters c = ram_flash_counters();
    EXPECT_EQ(c.reads, 1u);
    EXPECT_EQ(c.writes, 1u);
    EXPECT_EQ(c.erases, 2u);
    EXPECT_EQ(ram_flash_mutations(), 2u);

    EXPECT_EQ(vexo_hal_uf_get_desc(), nullptr);
    EXPECT_EQ(vexo_hal_storage_get_desc(), nullptr);
    // Only the addresses are compared and nothing is read through these pointers, so one byte can
    // stand for both descriptions.
    auto *uf = reinterpret_cast<uf_area_desc_s *>(&b);
    auto *kv = reinterpret_cast<flash_storage_desc_s *>(&b);
    ram_flash_set_uf_desc(uf);
    ram_flash_set_storage_desc(kv);
    EXPECT_EQ(vexo_hal_uf_get_desc(), uf);
    EXPECT_EQ(vexo_hal_storage_get_desc(), kv);
}

}  // namespace
