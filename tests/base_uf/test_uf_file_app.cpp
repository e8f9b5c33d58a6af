// The host's flash file API over the RAM flash's storage table: mounting
// from the platform's description, mode texts, seeking, the range check in
// front of every flash access, and files across several areas.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ram_flash.h"
#include "uf_flash_file_app.h"
#include "uf_flash_file_app_priv.h"
#include "uf_test_util.h"

using namespace vexo_test;
using namespace uf_test;
using vexo::uf::uf_flash_desc;

namespace
{

// Drives the flash file system through its public calls while a RAM array stands in for the
// platform's flash, so refused accesses can be seen as unchanged counters and untouched bytes. The
// fixture installs the array and an area description but does not mount, so a test that needs
// files calls uf_file_app_init itself. The mount is shared through the global uf_flash_desc, which
// teardown clears before removing the storage beneath it. Unmounting and mounting again drops the
// state in RAM, so what is read afterwards has to come from flash. The range check and flash
// wrappers at the end are called without a mount.
constexpr u32 kAppBase = 0x200000;
constexpr u32 kAppSector = 512;

class UfApp : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        // The array has 32 sectors but the areas name 16: sectors 0 to 7 and 12 to 19. Sectors 8
        // to 11 form the gap, and 20 to 31 lie past the last area, so stray accesses on either
        // side land in real storage and can be detected.
        ram_flash_install(32 * kAppSector, kAppSector, kAppBase);
        // Two contiguous areas, then a third after a gap.
        desc_ = {kAppSector,
                 3,
                 {{kAppBase, 4 * kAppSector},
                  {kAppBase + 4 * kAppSector, 4 * kAppSector},
                  {kAppBase + 12 * kAppSector, 8 * kAppSector}}};
        ram_flash_set_uf_desc(&desc_);
    }
    void TearDown() override
    {
        uf_file_app_uninit();
        ram_flash_uninstall();
    }
    // The ASSERT leaves this helper, not the calling test, so a failed mount is recorded and the
    // test carries on.
    void remount()
    {
        uf_file_app_uninit();
        ASSERT_EQ(uf_file_app_init(), 0);
    }

    uf_area_desc_s desc_ = {};
};

TEST_F(UfApp, NothingWorksBeforeMounting)
{
    EXPECT_EQ(uf_file_open("f", "w"), nullptr);
    u32 size = 0;
    EXPECT_EQ(uf_file_get_file_size("f", &size), -1);
    EXPECT_EQ(uf_file_delete("f"), -1);
    // A zeroed handle that no open call returned; without a mount, read and write must refuse it.
    uf_file_s dummy = {};
    u8 b = 0;
    u32 n = 0;
    EXPECT_EQ(uf_file_write(&dummy, &b, 1, &n), -1);
    EXPECT_EQ(uf_file_read(&dummy, &b, 1, &n), -1);
    // Unmounting with nothing mounted must be harmless; teardown does it again.
    uf_file_app_uninit();
}

TEST_F(UfApp, SecondInitKeepsTheMount)
{
    ASSERT_EQ(uf_file_app_init(), 0);
    uf_fs_s *first = uf_flash_desc;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->total_sectors, 16);
    // Taken after the first mount, so an unchanged read count below shows that the second init
    // returned without scanning the flash again.
    const RamFlashCounters before = ram_flash_counters();
    EXPECT_EQ(uf_file_app_init(), 0);
    EXPECT_EQ(uf_flash_desc, first);
    EXPECT_EQ(ram_flash_counters().reads, before.reads);
    uf_file_app_uninit();
    EXPECT_EQ(uf_flash_desc, nullptr);
    // A repeated unmount must not prevent the next mount.
    uf_file_app_uninit();
    EXPECT_EQ(uf_file_app_init(), 0);
}

TEST_F(UfApp, InitRefusesUnusableDescriptions)
{
    struct Case {
        const char *what;
        uf_area_desc_s desc;
    };
    // Each entry breaks one condition for mounting. In the first, the second area starts 8 bytes
    // past a 512-byte boundary; in the third, three sectors fall one short of the minimum.
    const Case kCases[] = {
        {"second area off a sector boundary",
         {kAppSector, 2, {{kAppBase, 4 * kAppSector}, {kAppBase + 4 * kAppSector + 8, 4 * kAppSector}}}},
        {"sector size 0", {0, 1, {{kAppBase, 8 * kAppSector}}}},
        {"fewer than four sectors", {kAppSector, 1, {{kAppBase, 3 * kAppSector}}}},
        {"no areas", {kAppSector, 0, {}}},
        {"more than three areas", {kAppSector, 4, {{kAppBase, 4 * kAppSector}}}},
    };
    for (const Case &c : kCases) {
        uf_area_desc_s d = c.desc;
        ram_flash_set_uf_desc(&d);
        EXPECT_EQ(uf_file_app_init(), -1) << c.what;
        EXPECT_EQ(uf_flash_desc, nullptr) << c.what;
    }
    ram_flash_set_uf_desc(nullptr);
    EXPECT_EQ(uf_file_app_init(), -1) << "no description";
    ram_flash_uninstall();
    EXPECT_EQ(uf_file_app_init(), -1) << "no storage table";
    // Covers all the refused mounts above: none of them may have erased or programmed anything
    // before giving up.
    EXPECT_EQ(ram_flash_mutations(), 0u);
}

struct ModeText {
    const char *text;
    int code;  // -1: refused
};

class UfModeTexts : public UfApp, public ::testing::WithParamInterface<ModeText>
{
};

// "f" is created first so that the read modes have something to open and the exclusive modes have
// something to collide with. For "x", opening "f" must give nullptr, and the code is then read
// from the handle for "new".
TEST_P(UfModeTexts, ModeTextGivesItsCode)
{
    const ModeText &m = GetParam();
    ASSERT_EQ(uf_file_app_init(), 0);
    ASSERT_TRUE(app_write("f", "w", pattern(10, 1)));
    const bool exclusive = m.code == UF_MODE_X || m.code == UF_MODE_X_PLUS;
    uf_file_s *f = uf_file_open("f", m.text);
    if (m.code < 0 || exclusive) {
        EXPECT_EQ(f, nullptr) << m.text;
        if (m.code < 0) {
            return;
        }
        // An exclusive mode shows its code on a file that does not exist yet.
        f = uf_file_open("new", m.text);
    }
    ASSERT_NE(f, nullptr) << m.text;
    EXPECT_EQ(f->mode, m.code) << m.text;
    EXPECT_EQ(uf_file_close(f), 0);
}

// The plus sign counts only directly after the letter: "r+b" gives UF_MODE_R_PLUS, while "rb+" is
// refused. A trailing b or t leaves the code unchanged. "abt" is accepted, but the four-character
// "r+bt" is not.
INSTANTIATE_TEST_SUITE_P(Texts, UfModeTexts,
                         ::testing::Values(ModeText{"w", UF_MODE_W}, ModeText{"w+", UF_MODE_W_PLUS},
                                           ModeText{"r", UF_MODE_R}, ModeText{"r+", UF_MODE_R_PLUS},
                                           ModeText{"a", UF_MODE_A}, ModeText{"a+", UF_MODE_A_PLUS},
                                           ModeText{"x", UF_MODE_X}, ModeText{"x+", UF_MODE_X_PLUS},
                                           ModeText{"r+b", UF_MODE_R_PLUS}, ModeText{"rb", UF_MODE_R},
                                           ModeText{"wt", UF_MODE_W}, ModeText{"abt", UF_MODE_A},
                                           ModeText{"a+t", UF_MODE_A_PLUS}, ModeText{"rb+", -1},
                                           ModeText{"", -1}, ModeText{"w++", -1}, ModeText{"r+b+", -1},
                                           ModeText{"r+bt", -1}, ModeText{"R", -1}, ModeText{"+", -1},
                                           ModeText{"q", -1}, ModeText{"r +", -1}, ModeText{nullptr, -1}));

// start is the position before the seek; expect is the resulting position, or -2 for a refused
// origin.
struct SeekCase {
    i32 offset;
    u8 origin;
    u32 start;
    i32 expect;
};

TEST_F(UfApp, SeekHoldsThePositionWithinTheFile)
{
    // The file is 100 bytes long, and results are clamped to 0 and 100: -30 from the end gives 70,
    // and 200 from position 10 gives 100. The last two cases would overflow a 32-bit signed sum,
    // for example 90 + 0x7FFFFFFF, yet must still clamp to the correct end.
    constexpr SeekCase kCases[] = {
        {5, 0, 50, 5},    {-3, 0, 50, 0},    {500, 0, 50, 100},        {-1000, 1, 10, 0},
        {20, 1, 10, 30},  {200, 1, 10, 100}, {5, 2, 10, 100},          {-30, 2, 10, 70},
        {-500, 2, 10, 0}, {0, 3, 10, -2},    {0x7FFFFFFF, 1, 90, 100}, {-0x7FFFFFFF - 1, 1, 90, 0},
    };
    ASSERT_EQ(uf_file_app_init(), 0);
    ASSERT_TRUE(app_write("f", "w", pattern(100, 1)));
    uf_file_s *f = uf_file_open("f", "r");
    ASSERT_NE(f, nullptr);
    for (const SeekCase &c : kCases) {
        // Setting the position directly keeps each case independent of where the previous one
        // ended.
        f->pos = c.start;
        EXPECT_EQ(uf_file_lseek(f, c.offset, c.origin), c.expect)
            << c.offset << " from " << int{c.origin} << " at " << c.start;
        // A refused seek must leave the position alone: origin 3 at position 10 still tells 10.
        EXPECT_EQ(uf_file_tell(f), c.expect < 0 ? static_cast<i32>(c.start) : c.expect);
    }
    EXPECT_EQ(uf_file_lseek(nullptr, 0, 0), -2);
    EXPECT_EQ(uf_file_tell(nullptr), -2);
    EXPECT_EQ(uf_file_eof(nullptr), -2);
    EXPECT_EQ(uf_file_close(nullptr), -2);
    uf_file_close(f);
}

TEST_F(UfApp, EndOfFileFollowsTheOpenMode)
{
    ASSERT_EQ(uf_file_app_init(), 0);
    ASSERT_TRUE(app_write("f", "w", pattern(100, 1)));
    // Both handles are open on the same file at once. The append handle starts at the end, so it
    // reports end of file immediately, while the read handle does so after its 100 bytes are
    // consumed.
    uf_file_s *a = uf_file_open("f", "a");
    uf_file_s *r = uf_file_open("f", "r");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(uf_file_eof(a), 1);
    EXPECT_EQ(uf_file_eof(r), 0);
    u8 buf[100];
    u32 n = 0;
    ASSERT_EQ(uf_file_read(r, buf, sizeof(buf), &n), 0);
    EXPECT_EQ(uf_file_eof(r), 1);
    // Reading at the end is a success with zero bytes, not an error.
    EXPECT_EQ(uf_file_read(r, buf, sizeof(buf), &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(uf_file_read(a, buf, sizeof(buf), &n), -1) << "append-only";
    EXPECT_EQ(uf_file_write(r, buf, 1, &n), -1) << "read-only";
    uf_file_close(a);
    uf_file_close(r);
}

TEST_F(UfApp, FilesAcrossAreasSurviveARemount)
{
    ASSERT_EQ(uf_file_app_init(), 0);
    // 14 data sectors over three areas: "big" crosses all of them.
    const Bytes big = pattern(9 * kAppSector + 17, 1);
    ASSERT_TRUE(app_write("big", "w", big));
    ASSERT_TRUE(app_write("small", "w", pattern(33, 2)));

    // Append through "a", then rewrite the middle through "r+" and a seek.
    uf_file_s *f = uf_file_open("small", "a");
    ASSERT_NE(f, nullptr);
    const Bytes more = pattern(600, 3);
    u32 n = 0;
    ASSERT_EQ(uf_file_write(f, more.data(), 600, &n), 0);
    EXPECT_EQ(n, 600u);
    uf_file_close(f);
    f = uf_file_open("small", "r+");
    ASSERT_NE(f, nullptr);
    // 33 + 600 gives 633 bytes, so 100 back from the end is 533.
    EXPECT_EQ(uf_file_lseek(f, -100, 2), 533);
    const Bytes end = pattern(10, 4);
    ASSERT_EQ(uf_file_write(f, end.data(), 10, &n), 0);
    // A write in the middle cuts off what followed it: ten bytes at 533 make the file 543 long,
    // and the old last 90 bytes are gone.
    EXPECT_EQ(uf_file_eof(f), 1);
    uf_file_close(f);
    const Bytes appended = concat(pattern(33, 2), more);
    const Bytes small = concat(Bytes(appended.begin(), appended.begin() + 533), end);

    remount();
    EXPECT_EQ(app_read("big"), std::optional<Bytes>(big));
    EXPECT_EQ(app_read("small"), std::optional<Bytes>(small));
    u32 size = 0;
    ASSERT_EQ(uf_file_get_file_size("small", &size), 0);
    EXPECT_EQ(size, 543u);

    // The gap between the second and third areas is never touched.
    for (u32 i = 8 * kAppSector; i < 12 * kAppSector; ++i) {
        // ASSERT stops at the first bad byte instead of reporting up to 2048 of them.
        ASSERT_EQ(ram_flash_bytes()[i], 0xFF) << i;
    }

    EXPECT_EQ(uf_file_delete("big"), 0);
    EXPECT_EQ(uf_file_delete("big"), -1);
    EXPECT_EQ(uf_file_get_file_size("big", &size), -1);
    // Mounting again shows that the deletion reached the flash and did not disturb the other file.
    remount();
    EXPECT_EQ(app_read("big"), std::nullopt);
    EXPECT_EQ(app_read("small"), std::optional<Bytes>(small));
}

TEST_F(UfApp, FullAreaAndFullDirectoryReportFailure)
{
    ASSERT_EQ(uf_file_app_init(), 0);
    // 512-byte sectors hold four directory entries.
    for (const char *name : {"a", "b", "c", "d"}) {
        ASSERT_TRUE(app_write(name, "w", pattern(kAppSector, 1)));
    }
    EXPECT_EQ(uf_file_open("e", "w"), nullptr);
    // Ten data sectors remain: a write needing eleven fails and changes nothing.
    uf_file_s *f = uf_file_open("a", "r+");
    ASSERT_NE(f, nullptr);
    const Bytes d = pattern(11 * kAppSector, 2);
    u32 n = 0;
    EXPECT_EQ(uf_file_write(f, d.data(), static_cast<u32>(d.size()), &n), -1);
    uf_file_close(f);
    remount();
    EXPECT_EQ(app_read("a"), std::optional<Bytes>(pattern(kAppSector, 1)));
}

struct RangeCase {
    const char *what;
    u32 addr;
    u32 len;
    i32 expect;
};

TEST_F(UfApp, RangeCheckAdmitsOnlyAccessesInsideTheAreas)
{
    // The areas meet at sector 4, so two sectors from sector 3 pass, while two from sector 7 reach
    // into the gap at 8 and fail. In the wrapping case, 0x20000A + 0xFFFFFFF0 comes to 0x1FFFFA in
    // 32 bits, an end below the start that a plain comparison with the area's end would let
    // through.
    const RangeCase kCases[] = {
        {"inside the first area", kAppBase + 10, 100, 0},
        {"ends exactly at an area's end", kAppBase + 3 * kAppSector, kAppSector, 0},
        {"runs into a contiguous next area", kAppBase + 3 * kAppSector, 2 * kAppSector, 0},
        {"runs across two contiguous areas to the end", kAppBase, 8 * kAppSector, 0},
        {"runs into the gap after the second area", kAppBase + 7 * kAppSector, 2 * kAppSector, -1},
        {"inside the gap", kAppBase + 9 * kAppSector, 1, -1},
        {"below the first area", kAppBase - 1, 2, -1},
        {"past the last area", kAppBase + 20 * kAppSector, 1, -1},
        {"ends exactly at the last area's end", kAppBase + 19 * kAppSector, kAppSector, 0},
        {"length that wraps the address space", kAppBase + 10, 0xFFFFFFF0u, -1},
    };
    for (const RangeCase &c : kCases) {
        EXPECT_EQ(vexo::uf::check_addr_size(c.addr, c.len), c.expect) << c.what;
    }
    ram_flash_set_uf_desc(nullptr);
    EXPECT_EQ(vexo::uf::check_addr_size(kAppBase, 1), -1) << "no description";
}

TEST_F(UfApp, FlashFunctionsKeepRefusedAccessesFromThePlatform)
{
    u8 buf[16] = {};
    // The address is valid here, so the null buffer alone causes the parameter error.
    EXPECT_EQ(vexo::uf::uni_file_read(kAppBase, nullptr, 4), UF_ERR_PARAM);
    EXPECT_EQ(vexo::uf::uni_file_write(kAppBase, nullptr, 4), UF_ERR_PARAM);
    // Reset so that the counters cover just the three gap accesses that follow.
    ram_flash_reset_counters();
    EXPECT_EQ(vexo::uf::uni_file_read(kAppBase + 9 * kAppSector, buf, 4), UF_ERR_FLASH);
    EXPECT_EQ(vexo::uf::uni_file_write(kAppBase + 9 * kAppSector, buf, 4), UF_ERR_FLASH);
    EXPECT_EQ(vexo::uf::uni_file_erase(kAppBase + 9 * kAppSector, kAppSector), UF_ERR_FLASH);
    const RamFlashCounters c = ram_flash_counters();
    EXPECT_EQ(c.reads + c.writes + c.erases, 0u);

    // A platform failure becomes 3 as well.
    EXPECT_EQ(vexo::uf::uni_file_erase(kAppBase + 1, kAppSector), UF_ERR_FLASH);
    // Erase comes before the write, as flash programming expects erased cells.
    EXPECT_EQ(vexo::uf::uni_file_erase(kAppBase, kAppSector), 0);
    EXPECT_EQ(vexo::uf::uni_file_write(kAppBase, buf, 16), 0);
    EXPECT_EQ(vexo::uf::uni_file_read(kAppBase, buf, 16), 0);
}

}  // namespace
