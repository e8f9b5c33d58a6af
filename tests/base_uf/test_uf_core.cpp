// The flash file system core over the RAM flash: mount and its refusals,
// open modes, copy-on-write and direct writes, reads, delete, directory and
// area limits, several areas, and what a mount makes of damaged directories.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

#include "ram_flash.h"
#include "uf_flash_file.h"
#include "uf_test_util.h"
#include "vexo_hal.h"

using namespace vexo_test;
using namespace uf_test;

namespace
{

// Drives the flash file system through its file calls and checks it from four sides: contents read
// back, raw sector bytes, the free sector count and the number of flash mutations. The UfCore
// fixture installs a RAM flash, builds the configuration over it and leaves mounting to the test.
// Sector 0 holds the directory, sector 1 its swap copy, and file data starts at sector 2. Most
// tests write with put(), remount to drop what is held in memory, and then compare. The
// parameterised fixtures add only their case type.
constexpr u32 kCoreBase = 0x100000;

i32 hal_read(u32 a, u8 *d, u32 n)
{
    return vexo_hal_flash_read(a, d, n);
}
i32 hal_write(u32 a, const u8 *d, u32 n)
{
    return vexo_hal_flash_write(a, d, n);
}
i32 hal_erase(u32 a, u32 n)
{
    return vexo_hal_flash_erase(a, n);
}

uf_flash_cfg_s make_cfg(u32 sector, std::initializer_list<uf_area_s> areas)
{
    uf_flash_cfg_s cfg = {};
    cfg.sector_size = sector;
    cfg.read = hal_read;
    cfg.write = hal_write;
    cfg.erase = hal_erase;
    for (const uf_area_s &a : areas) {
        // The zeroed configuration starts area_cnt at 0. The order of the list matters, since
        // sectors are numbered through the areas in that order.
        cfg.area[cfg.area_cnt++] = a;
    }
    return cfg;
}

class UfCore : public ::testing::Test
{
   protected:
    // Sixteen sectors, of which the directory and its swap copy take two, leave 14 for data.
    void SetUp() override { install(16, 512); }
    void TearDown() override
    {
        unmount();
        ram_flash_uninstall();
    }

    // Also called by tests that need another geometry. The old file system is unmounted before its
    // array is replaced, and the new one is not mounted yet.
    void install(u32 sectors, u32 s)
    {
        unmount();
        s_ = s;
        ram_flash_install(sectors * s, s, kCoreBase);
        cfg_ = make_cfg(s, {{kCoreBase, sectors * s}});
    }
    // The ASSERT returns from this helper only; the calling test goes on after a failed mount.
    void mount() { ASSERT_EQ(uf_init(&fs_, &cfg_), 0); }
    void unmount()
    {
        // Nothing is mounted before the first mount or after a refused one, which leaves fs_ null.
        if (fs_ != nullptr) {
            uf_uninit(&fs_);
        }
    }
    // What is read after this comes from the flash, not from state the old mount still held.
    void remount()
    {
        unmount();
        mount();
    }

    // Returns the first error of open or write. With the default mode an existing file is
    // replaced; the handle is closed on every path, and a null one is accepted.
    i32 put(const char *name, const Bytes &data, u8 mode = UF_MODE_W)
    {
        uf_file_s *f = nullptr;
        i32 rc = uf_open(fs_, name, mode, &f);
        u32 n = 0;
        // uf_write refuses a length of 0, so for empty data the open alone creates the file.
        if (rc == 0 && !data.empty()) {
            rc = uf_write(fs_, f, data.data(), static_cast<u32>(data.size()), &n);
        }
        uf_close(&f);
        return rc;
    }

    // Reads the whole file in odd-sized pieces with either reader.
    std::optional<Bytes> get(const char *name, bool whole_sectors = true)
    {
        // A file that cannot be opened or read gives nullopt, while an existing empty file gives
        // empty Bytes, so the tests can tell the two apart.
        uf_file_s *f = nullptr;
        if (uf_open(fs_, name, UF_MODE_R, &f) != 0) {
            return std::nullopt;
        }
        Bytes out;
        // 77 does not divide the sector size, so pieces straddle boundaries: with 512-byte sectors
        // the seventh covers bytes 462 to 538.
        u8 piece[77];
        for (;;) {
            u32 n = 0;
            const i32 rc = whole_sectors ? uf_read(fs_, f, piece, sizeof(piece), &n)
                                         : uf_data_area_read(fs_, f, piece, sizeof(piece), &n);
            if (rc != 0) {
                uf_close(&f);
                return std::nullopt;
            }
            if (n == 0) {
                break;
            }
            out.insert(out.end(), piece, piece + n);
        }
        uf_close(&f);
        return out;
    }

    // Both readers agree with the expected contents.
    void expect_file(const char *name, const Bytes &want)
    {
        EXPECT_EQ(get(name, true), std::optional<Bytes>(want)) << name;
        EXPECT_EQ(get(name, false), std::optional<Bytes>(want)) << name;
    }

    // The free count is what the files' sizes leave: no leak, no sector
    // counted twice.
    void expect_free_for(std::initializer_list<u32> sizes)
    {
        // The directory and its swap copy are always in use. Files of 10 and 3 full sectors make
        // 15 used, which leaves 1 of 16.
        u32 used = 2;
        for (u32 size : sizes) {
            used += sectors_of(size, s_);
        }
        EXPECT_EQ(fs_->free_sectors, fs_->total_sectors - used);
    }

    // Sector ids match array positions only with a single area that starts at the base; the test
    // with several areas computes its own offsets.
    u8 *raw_sector(u32 id) { return ram_flash_bytes() + id * s_; }

    u32 s_ = 512;
    uf_flash_cfg_s cfg_ = {};
    uf_fs_s *fs_ = nullptr;
};

TEST_F(UfCore, ErasedFlashIsFormattedSwapFirstAndMountsEmpty)
{
    // Stop the format at its third mutation (the manage erase): the swap
    // copy is complete, the manage sector untouched.
    ram_flash_cut_power_at(3, TornWrite::kNone);
    // Erasing and programming the swap sector are mutations one and two, so the cut hits the erase
    // of sector 0.
    EXPECT_EQ(uf_init(&fs_, &cfg_), UF_ERR_FLASH);
    EXPECT_EQ(fs_, nullptr);
    ram_flash_restore_power();
    EXPECT_EQ(be32(raw_sector(1)), UF_BLOCK_MAGIC);
    EXPECT_EQ(be32(raw_sector(0)), 0xFFFFFFFFu);

    // The next mount finishes it from the swap copy.
    ram_flash_reset_counters();
    mount();
    // One erase and one program of the manage sector; the swap copy is not written again.
    EXPECT_EQ(ram_flash_mutations(), 2u);
    EXPECT_EQ(std::memcmp(raw_sector(0), raw_sector(1), s_), 0);
    EXPECT_EQ(fs_->total_sectors, 16);
    expect_free_for({});

    // A formatted flash mounts without writing.
    ram_flash_reset_counters();
    remount();
    EXPECT_EQ(ram_flash_mutations(), 0u);
}

TEST_F(UfCore, MountRefusesUnusableConfigurations)
{
    struct Case {
        const char *what;
        std::function<void(uf_flash_cfg_s &)> edit;
        i32 expect;
    };
    // Several cases sit just past a limit: 115 bytes is one short of the 16-byte header plus a
    // 100-byte entry, and 3 * 512 + 511 bytes still hold only three whole sectors.
    const Case kCases[] = {
        {"no read function", [](uf_flash_cfg_s &c) { c.read = nullptr; }, UF_ERR_FLASH},
        {"no erase function", [](uf_flash_cfg_s &c) { c.erase = nullptr; }, UF_ERR_FLASH},
        {"no area", [](uf_flash_cfg_s &c) { c.area_cnt = 0; }, UF_ERR_FLASH},
        {"four areas", [](uf_flash_cfg_s &c) { c.area_cnt = 4; }, UF_ERR_FLASH},
        {"area below one sector", [](uf_flash_cfg_s &c) { c.area[0].size = 511; }, UF_ERR_FLASH},
        {"three sectors in all", [](uf_flash_cfg_s &c) { c.area[0].size = 3 * 512 + 511; }, UF_ERR_FLASH},
        {"sector below header and one entry", [](uf_flash_cfg_s &c) { c.sector_size = 115; }, UF_ERR_FLASH},
        {"sector whose checksum length overflows", [](uf_flash_cfg_s &c) { c.sector_size = 65544; },
         UF_ERR_FLASH},
        {"more than 65535 sectors",
         [](uf_flash_cfg_s &c) {
             // 128 bytes are enough for a directory sector, so the count of 65536, one more than
             // 16 bits can hold, is what gets refused.
             c.sector_size = 128;
             c.area[0] = {0, 65536u * 128};
         },
         UF_ERR_FLASH},
        {"area running past the address space",
         [](uf_flash_cfg_s &c) {
             // The end, 0xFFFFF000 + 0x2000, wraps to 0x1000 in 32 bits.
             c.area[0] = {0xFFFFF000u, 0x2000};
         },
         UF_ERR_FLASH},
    };
    for (const Case &c : kCases) {
        // Edits go to a copy, so one case does not carry over into the next.
        uf_flash_cfg_s cfg = cfg_;
        c.edit(cfg);
        EXPECT_EQ(uf_init(&fs_, &cfg), c.expect) << c.what;
        EXPECT_EQ(fs_, nullptr) << c.what;
    }
    EXPECT_EQ(uf_init(nullptr, &cfg_), UF_ERR_PARAM);
    EXPECT_EQ(uf_init(&fs_, nullptr), UF_ERR_PARAM);
    EXPECT_EQ(ram_flash_mutations(), 0u) << "a refused mount must not write";
}

// One open mode on a present or absent file, with what the handle must show right after the open.
// If open_rc is an error, the later fields are not used.
struct ModeCase {
    u8 mode;
    bool exists;
    i32 open_rc;
    u32 start_pos;
    u32 start_size;
    i32 read_rc;   // reading 10 bytes
    i32 write_rc;  // then writing 3
};

class UfModes : public UfCore, public ::testing::WithParamInterface<ModeCase>
{
};

TEST_P(UfModes, OpenModeDecidesCreationPositionAndAccess)
{
    const ModeCase &c = GetParam();
    mount();
    const Bytes old = pattern(100, 1);
    if (c.exists) {
        ASSERT_EQ(put("f", old), 0);
    }
    uf_file_s *f = nullptr;
    ASSERT_EQ(uf_open(fs_, "f", c.mode, &f), c.open_rc);
    // Follows the expected contents. It stays nullopt when a refused open must not have created
    // the file, and stays at the old bytes when a refused open must not have changed it.
    std::optional<Bytes> want;
    if (c.exists) {
        want = old;
    }
    if (c.open_rc == 0) {
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->pos, c.start_pos);
        EXPECT_EQ(f->info.size, c.start_size);
        // A mode that empties the file has start_size 0, so the expectation shrinks to an empty
        // but existing file.
        want = Bytes(old.begin(), old.begin() + c.start_size);
        u32 pos = c.start_pos;
        u8 buf[10];
        u32 n = 99;
        EXPECT_EQ(uf_read(fs_, f, buf, sizeof(buf), &n), c.read_rc);
        if (c.read_rc == 0) {
            // An A_PLUS handle starts at 100 of 100 bytes and reads 0; an R_PLUS handle starts at
            // 0 and reads 10.
            EXPECT_EQ(n, std::min<u32>(10, c.start_size - pos));
            pos += n;
        }
        const Bytes tail = pattern(3, 2);
        EXPECT_EQ(uf_write(fs_, f, tail.data(), 3, &n), c.write_rc);
        if (c.write_rc == 0) {
            // The write starts where the read stopped and ends the file: for R_PLUS, 10 bytes kept
            // plus 3 new ones leave 13 of the former 100.
            want->resize(pos);
            want->insert(want->end(), tail.begin(), tail.end());
        }
        uf_close(&f);
        EXPECT_EQ(f, nullptr);
    } else {
        EXPECT_EQ(f, nullptr);
    }
    remount();
    EXPECT_EQ(get("f"), want);
}

// The modes run on an existing file and then on an absent one. The last row passes 8, which is not
// a mode, and must be refused without creating anything.
INSTANTIATE_TEST_SUITE_P(AllModes, UfModes,
                         ::testing::Values(ModeCase{UF_MODE_W, true, 0, 0, 0, UF_ERR_MODE, 0},
                                           ModeCase{UF_MODE_W_PLUS, true, 0, 0, 0, 0, 0},
                                           ModeCase{UF_MODE_R, true, 0, 0, 100, 0, UF_ERR_MODE},
                                           ModeCase{UF_MODE_R_PLUS, true, 0, 0, 100, 0, 0},
                                           ModeCase{UF_MODE_A, true, 0, 100, 100, UF_ERR_MODE, 0},
                                           ModeCase{UF_MODE_A_PLUS, true, 0, 100, 100, 0, 0},
                                           ModeCase{UF_MODE_X, true, UF_ERR_EXIST, 0, 0, 0, 0},
                                           ModeCase{UF_MODE_X_PLUS, true, UF_ERR_EXIST, 0, 0, 0, 0},
                                           ModeCase{UF_MODE_W, false, 0, 0, 0, UF_ERR_MODE, 0},
                                           ModeCase{UF_MODE_W_PLUS, false, 0, 0, 0, 0, 0},
                                           ModeCase{UF_MODE_R, false, UF_ERR_NOT_EXIST, 0, 0, 0, 0},
                                           ModeCase{UF_MODE_R_PLUS, false, UF_ERR_NOT_EXIST, 0, 0, 0, 0},
                                           ModeCase{UF_MODE_A, false, 0, 0, 0, UF_ERR_MODE, 0},
                                           ModeCase{UF_MODE_A_PLUS, false, 0, 0, 0, 0, 0},
                                           ModeCase{UF_MODE_X, false, 0, 0, 0, UF_ERR_MODE, 0},
                                           ModeCase{UF_MODE_X_PLUS, false, 0, 0, 0, 0, 0},
                                           ModeCase{8, false, UF_ERR_PARAM, 0, 0, 0, 0}));

TEST_F(UfCore, CreatedFileExistsEmptyWithoutAnyWrite)
{
    mount();
    uf_file_s *f = nullptr;
    ASSERT_EQ(uf_open(fs_, "empty", UF_MODE_W, &f), 0);
    uf_close(&f);
    // No uf_write has run, so finding the file after this shows that the open and close alone put
    // its entry on the flash.
    remount();
    u32 size = 99;
    EXPECT_EQ(uf_get_size(fs_, "empty", &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(uf_get_size(fs_, "other", &size), UF_ERR_NOT_FOUND);
}

// A file of initial bytes gets len bytes written at pos. Whatever lay behind the write is dropped:
// 1000, 500 and 30 leave a file of 530 bytes.
struct WriteCase {
    const char *what;
    u32 initial;
    u32 pos;
    u32 len;
};

class UfWrites : public UfCore, public ::testing::WithParamInterface<WriteCase>
{
};

TEST_P(UfWrites, WriteKeepsTheBytesInFrontAndEndsTheFileAfterIt)
{
    const WriteCase &c = GetParam();
    mount();
    const Bytes old = pattern(c.initial, 3);
    ASSERT_EQ(put("f", old), 0);
    // A second file next to the first shows whether the rewrite takes or frees sectors that are
    // not its own.
    ASSERT_EQ(put("neighbour", pattern(700, 4)), 0);

    uf_file_s *f = nullptr;
    ASSERT_EQ(uf_open(fs_, "f", UF_MODE_R_PLUS, &f), 0);
    // There is no seek call here; the tests move the position by setting it in the handle.
    f->pos = c.pos;
    const Bytes data = pattern(c.len, 5);
    u32 n = 0;
    ASSERT_EQ(uf_write(fs_, f, data.data(), c.len, &n), 0);
    EXPECT_EQ(n, c.len);
    EXPECT_EQ(f->pos, c.pos + c.len);
    EXPECT_EQ(f->info.size, c.pos + c.len);
    uf_close(&f);

    const Bytes want = concat(Bytes(old.begin(), old.begin() + c.pos), data);
    expect_file("f", want);
    // Behind the end the last sector stays erased, so an append can program it in place.
    ASSERT_EQ(uf_open(fs_, "f", UF_MODE_R, &f), 0);
    // Size - 1 picks the last sector in use even when the file ends on a boundary. For 530 bytes
    // that is index 1, where bytes 18 to 511 must be 0xFF; a full last sector has nothing to
    // check.
    const u8 *last = raw_sector(f->info.sect_ids[(want.size() - 1) / s_]);
    for (u32 i = want.size() % s_; i != 0 && i < s_; ++i) {
        ASSERT_EQ(last[i], 0xFF) << i;
    }
    uf_close(&f);
    expect_free_for({c.pos + c.len, 700});
    remount();
    expect_file("f", want);
    expect_file("neighbour", pattern(700, 4));
    expect_free_for({c.pos + c.len, 700});
}

// The last case fills the flash exactly: 12 sectors for the file and 2 for the 700-byte neighbour
// are all 14 data sectors.
INSTANTIATE_TEST_SUITE_P(Positions, UfWrites,
                         ::testing::Values(WriteCase{"middle of a short file", 100, 5, 10},
                                           WriteCase{"append inside a sector", 100, 100, 50},
                                           WriteCase{"append on a sector boundary", 512, 512, 100},
                                           WriteCase{"across a sector boundary", 1000, 500, 30},
                                           WriteCase{"cut a long file on a boundary", 2048, 512, 10},
                                           WriteCase{"rewrite from the start, longer", 700, 0, 1500},
                                           WriteCase{"into an empty file, many sectors", 0, 0, 12 * 512}),
                         [](const auto &info) { return case_name(info); });

TEST_F(UfCore, AppendThenSeekBackCutsTheFile)
{
    mount();
    ASSERT_EQ(put("log", pattern(300, 6)), 0);
    uf_file_s *f = nullptr;
    ASSERT_EQ(uf_open(fs_, "log", UF_MODE_A, &f), 0);
    const Bytes more = pattern(400, 7);
    u32 n = 0;
    ASSERT_EQ(uf_write(fs_, f, more.data(), 400, &n), 0);
    // Append mode sets only the starting position. A write at 0 is accepted and cuts the 700 bytes
    // to the 20 it writes.
    f->pos = 0;
    ASSERT_EQ(uf_write(fs_, f, more.data(), 20, &n), 0);
    uf_close(&f);
    remount();
    expect_file("log", Bytes(more.begin(), more.begin() + 20));
    expect_free_for({20});
}

TEST_F(UfCore, FileSizeLimitIsThirtyTwoSectors)
{
    // With 32 sectors for the file and 2 for the directory, 2 stay free, so the refusals below
    // come from the size limit and not from lack of room.
    install(36, 4096);
    mount();
    const Bytes full = pattern(32 * 4096, 8);
    ASSERT_EQ(put("big", full), 0);
    uf_file_s *f = nullptr;
    ASSERT_EQ(uf_open(fs_, "big", UF_MODE_A, &f), 0);
    u8 b = 1;
    u32 n = 0;
    const u16 free_before = fs_->free_sectors;
    EXPECT_EQ(uf_write(fs_, f, &b, 1, &n), UF_ERR_FILE_TOO_BIG);
    // In 32 bits, 10 + 0xFFFFFFFF would come out as 9.
    f->pos = 10;
    // A length that would wrap the end position around is still too big.
    EXPECT_EQ(uf_write(fs_, f, &b, 0xFFFFFFFFu, &n), UF_ERR_FILE_TOO_BIG);
    EXPECT_EQ(uf_data_area_write_direct(fs_, f, &b, 0xFFFFFFF0u, &n), UF_ERR_PARAM) << "not at the end";
    // Direct writes must start at the end of the file. From 131072, adding 0xFFFFFFF0 wraps to
    // 131056, which is below the limit, so a check on the wrapped sum alone would let it pass.
    f->pos = f->info.size;
    EXPECT_EQ(uf_data_area_write_direct(fs_, f, &b, 0xFFFFFFF0u, &n), UF_ERR_FILE_TOO_BIG);
    EXPECT_EQ(uf_write(fs_, f, &b, 0, &n), UF_ERR_PARAM);
    EXPECT_EQ(f->info.size, 32u * 4096);
    EXPECT_EQ(fs_->free_sectors, free_before);
    uf_close(&f);
    remount();
    EXPECT_EQ(get("big", false), std::optional<Bytes>(full));
}

TEST_F(UfCore, WriteRefusesAHandleOutsideItsFile)
{
    mount();
    ASSERT_EQ(put("f", pattern(100, 9)), 0);
    uf_file_s *f = nullptr;
    ASSERT_EQ(uf_open(fs_, "f", UF_MODE_R_PLUS, &f), 0);
    u8 b = 0;
    u32 n = 0;
    // The handle is altered in memory only. An entry has room for 32 sector ids, so 33 sectors
    // cannot belong to a real file.
    f->info.size = 33 * 512;
    EXPECT_EQ(uf_write(fs_, f, &b, 1, &n), UF_ERR_FLASH) << "more sectors than an entry holds";
    f->info.size = 100;
    f->pos = 2000;
    EXPECT_EQ(uf_write(fs_, f, &b, 1, &n), UF_ERR_PARAM) << "a hole the file never had";
    u8 buf[8];
    // Reading behind the end is no error; it succeeds with 0 bytes, just as at the end of the
    // file.
    EXPECT_EQ(uf_read(fs_, f, buf, sizeof(buf), &n), 0);
    EXPECT_EQ(n, 0u);
    uf_close(&f);
    expect_file("f", pattern(100, 9));
}

// Sector size and the number of entries it holds, which is the size less 16 bytes of header,
// divided by 100: 4096 gives 40, 512 gives 4 and 116 gives 1.
class UfCapacity : public UfCore, public ::testing::WithParamInterface<std::pair<u32, u32>>
{
};

TEST_P(UfCapacity, DirectoryHoldsWhatTheSectorHolds)
{
    const auto [sector, capacity] = GetParam();
    // Six sectors are enough for any capacity here, because empty files take no data sectors.
    install(6, sector);
    mount();
    for (u32 i = 0; i < capacity; ++i) {
        ASSERT_EQ(put(("file" + std::to_string(i)).c_str(), {}), 0) << i;
    }
    uf_file_s *f = nullptr;
    EXPECT_EQ(uf_open(fs_, "one-too-many", UF_MODE_W, &f), UF_ERR_DIR_FULL);
    EXPECT_EQ(f, nullptr);
    remount();
    u32 size = 0;
    for (u32 i = 0; i < capacity; ++i) {
        EXPECT_EQ(uf_get_size(fs_, ("file" + std::to_string(i)).c_str(), &size), 0) << i;
    }
    // A deleted entry makes its slot usable again, even when it was the only one.
    ASSERT_EQ(uf_delete(fs_, "file0"), 0);
    EXPECT_EQ(put("one-too-many", pattern(10, 1)), 0);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, UfCapacity,
                         ::testing::Values(std::make_pair(4096u, 40u), std::make_pair(512u, 4u),
                                           std::make_pair(116u, 1u)));

TEST_F(UfCore, NamesUpToThirtyTwoCharacters)
{
    mount();
    const std::string n32(32, 'n');
    const std::string n31(31, 'n');
    const std::string n33(33, 'n');
    ASSERT_EQ(put(n32.c_str(), pattern(5, 1)), 0);
    // This name is a prefix of the 32-character one, so a comparison that ignores the length would
    // take both for the same file.
    ASSERT_EQ(put(n31.c_str(), pattern(6, 2)), 0);
    uf_file_s *f = nullptr;
    u32 size = 0;
    // A name that is too long is refused rather than cut to 32 characters, where it would match
    // the first file.
    EXPECT_EQ(uf_open(fs_, n33.c_str(), UF_MODE_W, &f), UF_ERR_PARAM);
    EXPECT_EQ(uf_delete(fs_, n33.c_str()), UF_ERR_PARAM);
    EXPECT_EQ(uf_get_size(fs_, n33.c_str(), &size), UF_ERR_PARAM);
    remount();
    expect_file(n32.c_str(), pattern(5, 1));
    expect_file(n31.c_str(), pattern(6, 2));
}

TEST_F(UfCore, DeleteKeepsTheOtherEntriesInOrder)
{
    mount();
    ASSERT_EQ(put("a", pattern(600, 1)), 0);
    ASSERT_EQ(put("b", pattern(700, 2)), 0);
    ASSERT_EQ(put("c", pattern(10, 3)), 0);
    ASSERT_EQ(uf_delete(fs_, "a"), 0);
    EXPECT_EQ(uf_delete(fs_, "a"), UF_ERR_NOT_FOUND);
    expect_free_for({700, 10});
    remount();
    EXPECT_EQ(get("a"), std::nullopt);
    expect_file("b", pattern(700, 2));
    expect_file("c", pattern(10, 3));
    const u8 *dir = raw_sector(0);
    // The entry count is stored high byte first at offsets 14 and 15.
    EXPECT_EQ(dir[14] * 256 + dir[15], 2);
    // Entries start at offset 16 and are 100 bytes long. After a is gone, b has moved to the first
    // slot and c to the second, leaving no gap.
    EXPECT_STREQ(reinterpret_cast<const char *>(dir + 16), "b");
    EXPECT_STREQ(reinterpret_cast<const char *>(dir + 116), "c");
    expect_free_for({700, 10});
}

TEST_F(UfCore, OpenForWritingEmptiesTheFileAndFreesItsSectors)
{
    mount();
    ASSERT_EQ(put("f", pattern(1500, 1)), 0);
    uf_file_s *f = nullptr;
    ASSERT_EQ(uf_open(fs_, "f", UF_MODE_W_PLUS, &f), 0);
    EXPECT_EQ(f->info.size, 0u);
    // Checked while the handle is still open: the three old sectors are free as soon as the open
    // returns.
    expect_free_for({0});
    u8 buf[4];
    u32 n = 9;
    EXPECT_EQ(uf_read(fs_, f, buf, 4, &n), 0);
    EXPECT_EQ(n, 0u);
    uf_close(&f);
    remount();
    expect_file("f", {});
}

TEST_F(UfCore, AllocationCyclesThroughTheDataArea)
{
    // Two directory sectors leave six for data, ids 2 to 7.
    install(8, 512);
    mount();
    uf_file_s *f = nullptr;
    ASSERT_EQ(uf_open(fs_, "f", UF_MODE_W_PLUS, &f), 0);
    const Bytes d = pattern(512, 1);
    for (u32 i = 0; i < 13; ++i) {
        u32 n = 0;
        f->pos = 0;
        ASSERT_EQ(uf_write(fs_, f, d.data(), 512, &n), 0);
        // A rewrite goes to a new sector while the old one still holds the file, and the search
        // moves on from the last one taken: round 0 uses sector 2, round 5 sector 7, round 6
        // sector 2 again.
        EXPECT_EQ(f->info.sect_ids[0], 2 + i % 6) << i;
    }
    uf_close(&f);
    expect_free_for({512});
}

TEST_F(UfCore, FullAreaRefusesTheWriteAndKeepsTheFile)
{
    mount();
    ASSERT_EQ(put("big", pattern(10 * 512, 1)), 0);
    ASSERT_EQ(put("other", pattern(3 * 512, 2)), 0);
    expect_free_for({10 * 512, 3 * 512});  // one data sector left
    uf_file_s *f = nullptr;
    ASSERT_EQ(uf_open(fs_, "big", UF_MODE_R_PLUS, &f), 0);
    const Bytes d = pattern(1024, 3);
    u32 n = 7;
    // Both sectors would have to be written anew before the old ones are given up, and only one is
    // free. The ten sectors the file already holds do not count as room.
    EXPECT_EQ(uf_write(fs_, f, d.data(), 1024, &n), UF_ERR_FLASH);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(f->pos, 0u);
    EXPECT_EQ(f->info.size, 10u * 512);
    // One sector is enough for a copy of the first.
    EXPECT_EQ(uf_write(fs_, f, d.data(), 512, &n), 0);
    uf_close(&f);
    // The write also cut the file to 512 bytes, so nine of its former ten sectors are free again.
    expect_free_for({512, 3 * 512});
    remount();
    expect_file("big", Bytes(d.begin(), d.begin() + 512));
    expect_file("other", pattern(3 * 512, 2));
}

// A file of initial bytes, followed by direct appends of the listed lengths through one open
// handle.
struct DirectCase {
    const char *what;
    u32 initial;
    std::vector<u32> appends;
};

class UfDirect : public UfCore, public ::testing::WithParamInterface<DirectCase>
{
};

TEST_P(UfDirect, DirectAppendsAddUpLikeOneFile)
{
    const DirectCase &c = GetParam();
    mount();
    Bytes want = pattern(c.initial, 1);
    ASSERT_EQ(put("f", want), 0);
    uf_file_s *f = nullptr;
    ASSERT_EQ(uf_open(fs_, "f", UF_MODE_A, &f), 0);
    for (size_t i = 0; i < c.appends.size(); ++i) {
        // Each append has its own pattern seed, so pieces that are swapped or written twice show
        // up in the comparison.
        const Bytes d = pattern(c.appends[i], 10 + static_cast<u32>(i));
        u32 n = 0;
        ASSERT_EQ(uf_data_area_write_direct(fs_, f, d.data(), c.appends[i], &n), 0) << i;
        EXPECT_EQ(n, c.appends[i]);
        want = concat(want, d);
    }
    uf_close(&f);
    remount();
    expect_file("f", want);
    expect_free_for({static_cast<u32>(want.size())});
}

// In the second case 300 + 212 ends exactly at 512, so the next 5 bytes must open a new sector.
INSTANTIATE_TEST_SUITE_P(Appends, UfDirect,
                         ::testing::Values(DirectCase{"into an empty file", 0, {100, 600, 412, 1}},
                                           DirectCase{"filling the last sector exactly", 300, {212, 5}},
                                           DirectCase{"many sectors at once", 10, {5000}}));

TEST_F(UfCore, DirectAppendProgramsAnErasedTailInPlaceAndCopiesAnyOther)
{
    // One append to a file of 300 bytes, with the mutations it may cost. The directory part is 4
    // in both cases: an erase and a program for each of its two copies.
    struct Case {
        bool tail_dirty;  // as an append cut short leaves it
        bool same_sector;
        u32 mutations;
    };
    constexpr Case kCases[] = {
        {false, true, 1 + 4},  // one program, then the directory on two sectors
        {true, false, 2 + 4},  // a fresh sector erased and programmed
    };
    for (const Case &c : kCases) {
        install(16, 512);
        mount();
        ASSERT_EQ(put("f", pattern(300, 1)), 0);
        uf_file_s *f = nullptr;
        ASSERT_EQ(uf_open(fs_, "f", UF_MODE_A, &f), 0);
        const u16 last = f->info.sect_ids[0];
        if (c.tail_dirty) {
            // Byte 450 lies behind the file's 300 bytes but inside the 200 to be appended.
            // Programming cannot set cleared bits again, so this sector cannot be used in place.
            raw_sector(last)[450] = 0x12;
        }
        const Bytes d = pattern(200, 2);
        u32 n = 0;
        ram_flash_reset_counters();
        ASSERT_EQ(uf_data_area_write_direct(fs_, f, d.data(), 200, &n), 0);
        EXPECT_EQ(f->info.sect_ids[0] == last, c.same_sector);
        EXPECT_EQ(ram_flash_mutations(), c.mutations);
        uf_close(&f);
        // 500 bytes still fit one sector, so the replaced one must have been given back.
        expect_free_for({500});
        remount();
        expect_file("f", concat(pattern(300, 1), d));
    }
}

TEST_F(UfCore, DirectAppendRefusals)
{
    mount();
    ASSERT_EQ(put("f", pattern(300, 1)), 0);
    // One sector for f and 13 for this file use up all 14 data sectors.
    ASSERT_EQ(put("fill", pattern(13 * 512, 2)), 0);  // leaves no free data sector
    uf_file_s *f = nullptr;
    ASSERT_EQ(uf_open(fs_, "f", UF_MODE_R, &f), 0);
    const Bytes d = pattern(300, 3);
    u32 n = 0;
    // The handle is also read-only, yet the position is what gets reported; the mode error appears
    // only once the position is right.
    EXPECT_EQ(uf_data_area_write_direct(fs_, f, d.data(), 10, &n), UF_ERR_PARAM) << "not at the end";
    f->pos = 300;
    EXPECT_EQ(uf_data_area_write_direct(fs_, f, d.data(), 10, &n), UF_ERR_MODE);
    f->mode = UF_MODE_R_PLUS;
    // 300 + 213 is 513, one byte more than the sector holds, and no second sector is free. 212
    // bytes end exactly at 512.
    EXPECT_EQ(uf_data_area_write_direct(fs_, f, d.data(), 213, &n), UF_ERR_NO_SPACE);
    EXPECT_EQ(uf_data_area_write_direct(fs_, f, d.data(), 212, &n), 0)
        << "the tail of the last sector is room";
    EXPECT_EQ(uf_data_area_write_direct(fs_, f, nullptr, 1, &n), UF_ERR_PARAM);
    uf_close(&f);
    expect_file("f", concat(pattern(300, 1), Bytes(d.begin(), d.begin() + 212)));
}

TEST_F(UfCore, ReadRefusals)
{
    mount();
    ASSERT_EQ(put("f", pattern(10, 1)), 0);
    uf_file_s *f = nullptr;
    ASSERT_EQ(uf_open(fs_, "f", UF_MODE_R, &f), 0);
    u8 buf[16];
    u32 n = 0;
    EXPECT_EQ(uf_read(fs_, f, buf, 0, &n), UF_ERR_PARAM);
    EXPECT_EQ(uf_read(fs_, f, nullptr, 4, &n), UF_ERR_PARAM);
    EXPECT_EQ(uf_data_area_read(fs_, f, buf, 4, nullptr), UF_ERR_PARAM);
    EXPECT_EQ(uf_data_area_read(nullptr, f, buf, 4, &n), UF_ERR_PARAM);
    // A sector id that is no data sector is refused, not read.
    f->info.sect_ids[0] = 0;
    // Id 0 is the directory's own sector; both readers must check the id before they turn it into
    // an address.
    EXPECT_EQ(uf_data_area_read(fs_, f, buf, 4, &n), UF_ERR_PARAM);
    EXPECT_EQ(uf_read(fs_, f, buf, 4, &n), UF_ERR_PARAM);
    uf_close(&f);
}

TEST_F(UfCore, SeveralAreasServeAsOneRunOfSectors)
{
    // Areas of 2 (plus a remainder), 3 and 4 sectors with gaps between.
    const u32 s = 512;
    // The 100 bytes left over in the first area make no sector, so the total is 2 + 3 + 4 = 9.
    cfg_ = make_cfg(s, {{kCoreBase, 2 * s + 100}, {kCoreBase + 4 * s, 3 * s}, {kCoreBase + 9 * s, 4 * s}});
    u8 *raw = ram_flash_bytes();
    // The gaps are filled with a marker, so a write that runs past the end of an area can be seen.
    std::memset(raw + 2 * s, 0x5A, 2 * s);
    std::memset(raw + 7 * s, 0x5A, 2 * s);
    mount();
    EXPECT_EQ(fs_->total_sectors, 9);
    // Seven sectors are all that remain after the directory and its swap copy, so the file reaches
    // into the second and third area.
    const Bytes data = pattern(7 * s, 1);
    ASSERT_EQ(put("all", data), 0);
    // Sector 2 is the first of the second area, sector 5 the first of the third.
    EXPECT_EQ(std::memcmp(raw + 4 * s, data.data(), s), 0);
    EXPECT_EQ(std::memcmp(raw + 9 * s, data.data() + 3 * s, s), 0);
    // Probes the first and last byte of the first gap, the byte just before its middle, and both
    // ends of the second gap.
    for (u32 i : {2 * s, 3 * s - 1, 4 * s - 1, 7 * s, 9 * s - 1}) {
        EXPECT_EQ(raw[i], 0x5A) << "a gap byte was written at " << i;
    }
    remount();
    expect_file("all", data);
    expect_free_for({7 * s});
}

TEST_F(UfCore, LostManageSectorIsRestoredFromSwap)
{
    mount();
    ASSERT_EQ(put("a", pattern(100, 1)), 0);
    ASSERT_EQ(put("b", pattern(900, 2)), 0);
    unmount();
    // An erased sector 0 is what a power cut between the erase and the program of the directory
    // leaves behind.
    std::memset(raw_sector(0), 0xFF, s_);
    mount();
    expect_file("a", pattern(100, 1));
    expect_file("b", pattern(900, 2));
    expect_free_for({100, 900});
}

// A change made to the directory in sector 0, in sector 1 or in both while unmounted. The files
// must survive as long as one copy is still valid.
struct DamageCase {
    const char *what;
    void (*damage)(u8 *block, u32 s);
    bool manage;
    bool swap;
    bool files_survive;
};

void flip_entry_byte(u8 *b, u32)
{
    // Changes a byte in the id list of the first entry without resealing the block, so the
    // checksum no longer matches.
    b[16 + 40] ^= 0x01;
}
void huge_size(u8 *b, u32 s)
{
    // Resealed, so the checksum is right and only a check of the size can refuse it. Rounding up
    // by adding 511 in 32 bits would give 510, which is zero sectors and looks harmless.
    put_be32(b + 16 + 32, 0xFFFFFFFFu);
    reseal_block(b, s);
}
void sector_id_too_big(u8 *b, u32 s)
{
    // With 0x7F in either of its two bytes an id is at least 127, far beyond the 16 sectors.
    b[16 + 36] = 0x7F;
    reseal_block(b, s);
}
void too_many_entries(u8 *b, u32 s)
{
    // Sets the high byte of the count: the two entries become 0x0302, or 770, where a sector of
    // 512 bytes holds 4.
    b[14] = 0x03;
    reseal_block(b, s);
}
// b's first sector becomes a's only one: rewriting either file would free
// a sector the other still names.
void shared_with_other_file(u8 *b, u32 s)
{
    std::memcpy(b + 116 + 36, b + 16 + 36, 2);
    reseal_block(b, s);
}
// b's second sector becomes its first.
void named_twice_by_one_file(u8 *b, u32 s)
{
    // The 900 bytes of b take two sectors, so both ids are in use and the file would name one
    // sector twice.
    std::memcpy(b + 116 + 38, b + 116 + 36, 2);
    reseal_block(b, s);
}

class UfDamage : public UfCore, public ::testing::WithParamInterface<DamageCase>
{
};

TEST_P(UfDamage, MountKeepsAValidCopyOrStartsEmpty)
{
    const DamageCase &c = GetParam();
    mount();
    ASSERT_EQ(put("a", pattern(100, 1)), 0);
    ASSERT_EQ(put("b", pattern(900, 2)), 0);
    // The damage goes straight into the array, so it has to come after the unmount and before the
    // mount that must notice it.
    unmount();
    if (c.manage) {
        c.damage(raw_sector(0), s_);
    }
    if (c.swap) {
        c.damage(raw_sector(1), s_);
    }
    mount();
    if (c.files_survive) {
        expect_file("a", pattern(100, 1));
        expect_file("b", pattern(900, 2));
        expect_free_for({100, 900});
    } else {
        EXPECT_EQ(get("a"), std::nullopt);
        EXPECT_EQ(get("b"), std::nullopt);
        // With neither copy valid the mount succeeds on an empty directory, and the sectors of the
        // lost files count as free.
        expect_free_for({});
    }
    // Either way the file system works on.
    ASSERT_EQ(put("c", pattern(1500, 3)), 0);
    remount();
    expect_file("c", pattern(1500, 3));
}

// The rows that damage only the manage sector with a correct checksum show that a copy with
// impossible contents is passed over for the swap copy, just like one with a wrong checksum.
INSTANTIATE_TEST_SUITE_P(
    Damage, UfDamage,
    ::testing::Values(DamageCase{"manage checksum", flip_entry_byte, true, false, true},
                      DamageCase{"swap checksum", flip_entry_byte, false, true, true},
                      DamageCase{"both checksums", flip_entry_byte, true, true, false},
                      DamageCase{"size that wraps the sector count", huge_size, true, true, false},
                      DamageCase{"sector id beyond the flash", sector_id_too_big, true, true, false},
                      DamageCase{"more entries than fit", too_many_entries, true, true, false},
                      DamageCase{"manage only, size that wraps", huge_size, true, false, true},
                      DamageCase{"sector shared by two files", shared_with_other_file, true, true, false},
                      DamageCase{"sector named twice by one file", named_twice_by_one_file, true, true, false},
                      DamageCase{"manage only, shared sector", shared_with_other_file, true, false, true}),
    [](const auto &info) { return case_name(info); });

TEST_F(UfCore, MissingArguments)
{
    mount();
    uf_file_s *f = nullptr;
    u32 size = 0;
    EXPECT_EQ(uf_open(nullptr, "f", UF_MODE_W, &f), UF_ERR_PARAM);
    EXPECT_EQ(uf_open(fs_, nullptr, UF_MODE_W, &f), UF_ERR_PARAM);
    EXPECT_EQ(uf_open(fs_, "f", UF_MODE_W, nullptr), UF_ERR_PARAM);
    EXPECT_EQ(uf_delete(fs_, nullptr), UF_ERR_PARAM);
    EXPECT_EQ(uf_get_size(fs_, "f", nullptr), UF_ERR_PARAM);
    EXPECT_EQ(uf_write(fs_, nullptr, nullptr, 1, &size), UF_ERR_PARAM);
    // Closing and unmounting accept null. f is still null in the next call, since none of the
    // opens above succeeded.
    uf_close(nullptr);
    uf_close(&f);
    uf_uninit(nullptr);
}

}  // namespace
