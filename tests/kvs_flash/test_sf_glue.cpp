// The library's flash key-value store on the storage table: openings,
// result codes of the sf_app_* functions, range checks and verified writes.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ram_flash.h"
#include "sf_glue.h"
#include "sf_test_env.h"
#include "vexo_hal.h"
#include "vexo_settings.h"

namespace {

using namespace sf_test;

// The RAM flash's storage table behind one that records read sizes and
// can make the platform program different bytes than it was given.
os_storage_intf_s g_inner;
// The table the library is given. The hooks forward to g_inner, which must keep the unhooked
// functions.
os_storage_intf_s g_outer;
std::vector<u32> g_read_sizes;
bool g_corrupt_writes = false;

i32 hooked_read(u32 addr, u8 *dst, u32 size)
{
    // Recorded before the call, so a read that fails is listed too.
    g_read_sizes.push_back(size);
    return g_inner.storage_read(addr, dst, size);
}

i32 hooked_write(u32 addr, const u8 *src, u32 size)
{
    // An empty write has no last byte to spoil, so it is passed on unchanged.
    if (!g_corrupt_writes || size == 0) {
        return g_inner.storage_write(addr, src, size);
    }
    std::vector<u8> bad(src, src + size);
    // One flipped bit in the last byte, while the platform's own result is returned: the write
    // looks successful, and only reading back reveals the difference.
    bad[size - 1] ^= 0x01;
    return g_inner.storage_write(addr, bad.data(), size);
}

// Every test starts with a freshly installed flash and a closed store. Whether the store is open
// is state of the whole process, so TearDown closes it even after a failed assertion; otherwise
// the next test's opening would return 0 without doing anything.
class SfGlue : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_env();
        // Has to follow install_env. Taken while the previous test's hooked table was still
        // registered, g_inner would hold the hooks themselves and they would call each other
        // without end.
        g_inner = *static_cast<os_storage_intf_s *>(vexo_os_adapter_get_intf(INTF_STORAGE));
        g_outer = g_inner;
        g_outer.storage_read = hooked_read;
        g_outer.storage_write = hooked_write;
        vexo_os_adapt_reg_intf(INTF_STORAGE, &g_outer);
        vexo_os_storage_intf_init();
        g_read_sizes.clear();
        g_corrupt_writes = false;
    }

    void TearDown() override { simple_flash_app_uninit(); }

    static i32 app_write(const std::string &name, const std::string &value)
    {
        return sf_app_write(name.c_str(), reinterpret_cast<const u8 *>(value.data()),
                            static_cast<u32>(value.size()));
    }

    // Folds the result code into the text, so that one comparison covers both outcomes: "<-6>"
    // stands for a failed read with code -6. On success the buffer belongs to the caller and is
    // released with Free.
    static std::string app_read(const std::string &name)
    {
        u8 *value = nullptr;
        u32 len = 0;
        const i32 rc = sf_app_read(name.c_str(), &value, &len);
        if (rc != 0) {
            return "<" + std::to_string(rc) + ">";
        }
        std::string out(reinterpret_cast<char *>(value), len);
        Free(value);
        return out;
    }
};

TEST_F(SfGlue, EveryCallFailsWhileClosed)
{
    u8 *value = nullptr;
    u32 cursor = 0;
    EXPECT_EQ(sf_app_read("a", &value, nullptr), -1);
    EXPECT_EQ(sf_app_write("a", reinterpret_cast<const u8 *>("v"), 1), -1);
    EXPECT_EQ(sf_app_fuzzy_read("", &cursor, &value, nullptr), -1);
    EXPECT_EQ(sf_app_delete("a"), -1);
    EXPECT_EQ(sf_app_fuzzy_delete(""), -1);
    EXPECT_EQ(sf_app_format(), -1);
    // Closing a store that is not open must do no harm; TearDown relies on this as well.
    simple_flash_app_uninit();
}

TEST_F(SfGlue, KeyArguments)
{
    // Set-up may already have touched the flash, so the count starts here.
    vexo_test::ram_flash_reset_counters();
    EXPECT_EQ(simple_flash_app_factory_init(kKey, 15), -2);
    EXPECT_EQ(simple_flash_app_factory_init(nullptr, 16), -2);
    EXPECT_EQ(simple_flash_app_init(kKey, 17), -2);
    const vexo_test::RamFlashCounters c = vexo_test::ram_flash_counters();
    EXPECT_EQ(c.reads + c.writes + c.erases, 0u) << "bad keys never reach the flash";

    ASSERT_EQ(simple_flash_app_factory_init(kKey, 16), 0);
    // Already open: 0 whatever the key, and nothing changes.
    EXPECT_EQ(simple_flash_app_init(kKey, 15), 0);
    EXPECT_EQ(simple_flash_app_factory_init(kKey, 16), 0);
}

TEST_F(SfGlue, FactoryOpeningPreparesAnErasedArea)
{
    // The failed opening must also leave the store closed, or the factory opening after it would
    // count as already open and prepare nothing.
    EXPECT_EQ(simple_flash_app_init(kKey, 16), -1) << "a plain opening needs a prepared area";
    ASSERT_EQ(simple_flash_app_factory_init(kKey, 16), 0);
    EXPECT_EQ(app_read("anything"), "<-6>");
    ASSERT_EQ(app_write("sn", "A1B2C3"), 0);
    // Reopening makes the next read depend on what reached the flash, not on what the open store
    // held in memory.
    simple_flash_app_uninit();
    ASSERT_EQ(simple_flash_app_init(kKey, 16), 0);
    EXPECT_EQ(app_read("sn"), "A1B2C3");
}

TEST_F(SfGlue, ResultCodes)
{
    ASSERT_EQ(simple_flash_app_factory_init(kKey, 16), 0);
    // Deleting a name that was never written counts as success, unlike reading it, which gives -6.
    EXPECT_EQ(sf_app_delete("never"), 0);
    for (const char *n : {"a1", "a2", "b1"}) {
        ASSERT_EQ(app_write(n, n), 0);
    }
    u32 cursor = 0;
    u8 *value = nullptr;
    u32 len = 0;
    int found = 0;
    // The cursor carries the position from one call to the next, and the empty prefix matches
    // every name. Each value found is a buffer of its own to release.
    while (sf_app_fuzzy_read("", &cursor, &value, &len) == 0) {
        Free(value);
        ++found;
    }
    EXPECT_EQ(found, 3);
    // The cursor stays at the end, so asking again gives -6 and does not start over.
    EXPECT_EQ(sf_app_fuzzy_read("", &cursor, &value, &len), -6);
    EXPECT_EQ(sf_app_fuzzy_delete("a"), 0);
    EXPECT_EQ(app_read("a1"), "<-6>");
    EXPECT_EQ(app_read("b1"), "b1");
    EXPECT_EQ(app_write(std::string(33, 'x'), "v"), -1);
    // 8 * 4096 = 32768 bytes is the whole data area, which leaves no room for headers and the
    // record. This has its own code, apart from the -1 for a name that is too long.
    EXPECT_EQ(app_write("huge", std::string(kDataBlocks * kBlock, 'h')), -7424);
    // Formatting drops the values but leaves the store open, so the write below needs no new
    // opening.
    EXPECT_EQ(sf_app_format(), 0);
    EXPECT_EQ(app_read("b1"), "<-6>");
    EXPECT_EQ(app_write("after", "format"), 0);
    EXPECT_EQ(app_read("after"), "format");
}

TEST_F(SfGlue, RangeCheck)
{
    using vexo::sf::check_addr_size;
    const u32 data_end = kDataStart + kDataBlocks * kBlock;
    EXPECT_EQ(check_addr_size(kDataStart, kDataBlocks * kBlock), 0);
    // The byte past the data area is the first of the swap area, so the range lies within the
    // flash as a whole and is still refused: a range may not cross from one area into the next.
    EXPECT_EQ(check_addr_size(data_end - 16, 17), -1) << "one byte past the data area";
    EXPECT_EQ(check_addr_size(kKeyAddr, kBlock), 0) << "ends exactly at the end of the key block";
    EXPECT_EQ(check_addr_size(kKeyAddr + 1, kBlock), -1);
    EXPECT_EQ(check_addr_size(kSwapStart + kBlock, kBlock), 0);
    EXPECT_EQ(check_addr_size(kDataStart - 1, 1), -1);
    // 0x10000 + 0xFFFFFFFF wraps to 0xFFFF in 32 bits, so an end computed by plain addition would
    // look as if it lay below the limit.
    EXPECT_EQ(check_addr_size(kDataStart, 0xFFFFFFFFu), -1) << "a size that wraps round the address space";

    u8 buf[16];
    // The flash functions have positive codes of their own: 3 for a range outside the areas, 1 for
    // a null buffer.
    EXPECT_EQ(vexo::sf::flash_read(kBase - 16, buf, 16), 3);
    EXPECT_EQ(vexo::sf::flash_read(kDataStart, nullptr, 16), 1);
    EXPECT_EQ(vexo::sf::flash_erase(kKeyAddr + kBlock, kBlock), 3);
    EXPECT_EQ(vexo::sf::flash_write(kKeyAddr + kBlock, buf, 16), 3);
    EXPECT_EQ(reset_requests(), 0) << "a refused range is no write failure";

    vexo_test::ram_flash_set_storage_desc(nullptr);
    EXPECT_EQ(check_addr_size(kDataStart, 16), -1);
    EXPECT_EQ(simple_flash_app_factory_init(kKey, 16), -1) << "no description";
}

TEST_F(SfGlue, WritesAreReadBackInChunks)
{
    std::vector<u8> data(600);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<u8>(i * 7);
    }
    ASSERT_EQ(vexo::sf::flash_erase(kDataStart, kBlock), 0);
    // Forgets reads made by the erase, leaving those of the write alone.
    g_read_sizes.clear();
    EXPECT_EQ(vexo::sf::flash_write(kDataStart, data.data(), 600), 0);
    // The read-back goes in steps of at most 256 bytes: 600 = 256 + 256 + 88.
    EXPECT_EQ(g_read_sizes, (std::vector<u32>{256, 256, 88}));
    EXPECT_EQ(vexo::sf::flash_write(kDataStart, data.data(), 0), 0);
    EXPECT_EQ(reset_requests(), 0);
}

TEST_F(SfGlue, ReadBackMismatchIsReportedAndAsksForAReset)
{
    ASSERT_EQ(simple_flash_app_factory_init(kKey, 16), 0);
    ASSERT_EQ(app_write("kept", "old"), 0);
    g_corrupt_writes = true;
    EXPECT_EQ(app_write("kept", "new"), -1);
    // A lower bound, since one store write may program the flash more than once and each mismatch
    // can ask again.
    EXPECT_GE(reset_requests(), 1);
    g_corrupt_writes = false;
    // A failed update must not cost the value it was to replace, neither in the open store nor, as
    // checked below, after reopening from flash.
    EXPECT_EQ(app_read("kept"), "old");
    simple_flash_app_uninit();
    ASSERT_EQ(simple_flash_app_init(kKey, 16), 0);
    EXPECT_EQ(app_read("kept"), "old");
}

TEST_F(SfGlue, KeyBlockKeyIsASetting)
{
    // Set before the factory opening, which prepares the key block with it.
    ASSERT_EQ(vexo_settings_set("sf.key_block_key", "0123456789abcdef"), 0);
    ASSERT_EQ(simple_flash_app_factory_init(kKey, 16), 0);
    ASSERT_EQ(app_write("s", "v"), 0);
    simple_flash_app_uninit();
    // An area is opened only with the key-block key it was prepared with.
    ASSERT_EQ(vexo_settings_set("sf.key_block_key", nullptr), 0);
    EXPECT_EQ(simple_flash_app_init(kKey, 16), -1);
    // A key of the wrong length does not open the area either.
    ASSERT_EQ(vexo_settings_set("sf.key_block_key", "short"), 0);
    EXPECT_EQ(simple_flash_app_init(kKey, 16), -1);
    ASSERT_EQ(vexo_settings_set("sf.key_block_key", "0123456789abcdef"), 0);
    ASSERT_EQ(simple_flash_app_init(kKey, 16), 0);
    EXPECT_EQ(app_read("s"), "v");
    // Settings outlive the test, so the key is removed for those that run after it in the same
    // process.
    ASSERT_EQ(vexo_settings_set("sf.key_block_key", nullptr), 0);
}

}  // namespace
