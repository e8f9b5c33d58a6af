// The flash key-value store core on a RAM NOR flash: opening, reads,
// writes, deletes, formatting, page accounting and damaged flash.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "ram_flash.h"
#include "sf_test_env.h"

namespace {

using namespace sf_test;
using namespace vexo::sf;

// Runs the store core against flash held in RAM, where a test can inject faults, edit bytes and
// compare whole images. A test usually prepares the key block and opens the store through
// factory_open, changes it through h_, then calls reopen so that the answers come from flash and
// not from the old handle's memory. Damage is made either on the raw bytes or by taking a block in
// plain form, editing it, resealing its checksum and putting it back. The handle's free page
// count, page map and cache are checked along with the values, because later allocations depend on
// them.
class SfStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_env();
        cfg_ = store_cfg();
    }

    // h_ may be null here, as after a refused opening; delete_flash_hand accepts that, as
    // BadArgumentsAndConfigurations shows.
    void TearDown() override { delete_flash_hand(h_); }

    void factory_open()
    {
        // The key block has to exist before the store is opened: without it an opening over an
        // erased area ends in SF_ERR_SALT.
        ASSERT_EQ(sf_flash_encrypt_key(&cfg_), SF_OK);
        ASSERT_EQ(create_flash_hand_and_init(&h_, &cfg_, 1), SF_OK);
    }

    i32 reopen(u8 format = 0)
    {
        delete_flash_hand(h_);
        // Cleared so that a failed opening leaves null: tests check for it, and TearDown must not
        // delete the old handle twice.
        h_ = nullptr;
        return create_flash_hand_and_init(&h_, &cfg_, format);
    }

    i32 write(const std::string &name, const std::string &value)
    {
        return sf_write(h_, name.c_str(), reinterpret_cast<const u8 *>(value.data()), static_cast<u32>(value.size()));
    }

    // The value, or "<code>" when the read fails.
    std::string read(const std::string &name)
    {
        u8 *value = nullptr;
        u32 len = 0;
        const i32 rc = sf_read(h_, name.c_str(), &value, &len);
        if (rc != SF_OK) {
            return "<" + std::to_string(rc) + ">";
        }
        EXPECT_EQ(value[len], 0) << "a value ends with a NUL";
        std::string out(reinterpret_cast<char *>(value), len);
        Free(value);
        return out;
    }

    // Returns null when the lookup fails. Callers do not free the record, and they copy the fields
    // they need before a write that may replace it.
    const sf_index_s *record(const std::string &name)
    {
        sf_index_s *rec = nullptr;
        return __sf_find_index(h_, name.c_str(), &rec) == SF_OK ? rec : nullptr;
    }

    // A copy, since the handle's own map changes with each write and is gone after reopen.
    std::vector<u8> map_copy() const { return std::vector<u8>(h_->page_map, h_->page_map + h_->page_map_len); }

    // Page 0 of each block holds the block header, so a block offers kBlockPages - 1 pages for
    // records and values.
    static constexpr u32 kUsablePages = kDataBlocks * (kBlockPages - 1);
    sf_flash_cfg_s cfg_{};
    sf_flash_hand_s *h_ = nullptr;
};

// What read() returns for SF_ERR_NOT_FOUND, whose value is 4; a lookup failing for another reason
// gives another string and does not match.
const std::string kNotFound = "<4>";

TEST_F(SfStore, ErasedAreaOpensOnlyAfterFactoryPreparation)
{
    EXPECT_EQ(create_flash_hand_and_init(&h_, &cfg_, 0), SF_ERR_SALT);
    EXPECT_EQ(h_, nullptr);
    EXPECT_TRUE(random_ranges().empty()) << "a plain opening never creates a key block over an empty area";

    factory_open();
    EXPECT_EQ(h_->page_sz, kPage);
    EXPECT_EQ(h_->block_pages, kBlockPages);
    EXPECT_EQ(h_->element_cnt, 0u);
    // Opening takes only the header pages; no record or value page is in use yet.
    EXPECT_EQ(h_->free_pages, kUsablePages);
    EXPECT_EQ(read("anything"), kNotFound);
    // Salt bytes cover 0 to 255.
    EXPECT_EQ(random_ranges(), std::vector<u32>(SF_KEY_LEN, 256));
    EXPECT_EQ(reopen(), SF_OK);
}

TEST_F(SfStore, BadArgumentsAndConfigurations)
{
    EXPECT_EQ(create_flash_hand_and_init(nullptr, &cfg_, 0), SF_ERR_PARAM);
    EXPECT_EQ(create_flash_hand_and_init(&h_, nullptr, 0), SF_ERR_PARAM);
    // The next two configurations are copies with one thing broken each, so cfg_ stays usable.
    // Null pointers give SF_ERR_PARAM, a configuration that cannot work gives SF_ERR_CONFIG.
    sf_flash_cfg_s no_erase = cfg_;
    no_erase.erase = nullptr;
    EXPECT_EQ(create_flash_hand_and_init(&h_, &no_erase, 1), SF_ERR_CONFIG);
    sf_flash_cfg_s small_swap = cfg_;
    // One byte short of a block leaves no whole swap slot, and a block rewrite needs one for its
    // copy.
    small_swap.swap_flash_sz = kBlock - 1;
    EXPECT_EQ(create_flash_hand_and_init(&h_, &small_swap, 1), SF_ERR_CONFIG);
    EXPECT_EQ(sf_flash_encrypt_key(nullptr), SF_ERR_PARAM);

    // These are valid outputs, so the null handle is the only wrong argument in the calls that use
    // them.
    u8 *value = nullptr;
    u32 cursor = 0;
    EXPECT_EQ(sf_read(nullptr, "a", &value, nullptr), SF_ERR_PARAM);
    EXPECT_EQ(sf_fuzzy_read(nullptr, "", &cursor, &value, nullptr), SF_ERR_PARAM);
    EXPECT_EQ(sf_write(nullptr, "a", reinterpret_cast<const u8 *>("x"), 1), SF_ERR_PARAM);
    EXPECT_EQ(sf_delete(nullptr, "a"), SF_ERR_PARAM);
    EXPECT_EQ(sf_fuzzy_delete(nullptr, ""), SF_ERR_PARAM);
    EXPECT_EQ(sf_format(nullptr), SF_ERR_PARAM);
    delete_flash_hand(nullptr);
}

TEST_F(SfStore, ValuesOfEveryShapeRoundTripAcrossReopening)
{
    factory_open();
    // The sizes include both sides of a page edge: 127 and 128 bytes take one page, 129 take two.
    // 9000 bytes take 71 pages, and 0 takes none.
    const u32 sizes[] = {0, 1, 15, 16, 127, 128, 129, 300, 4000, 9000};
    std::map<std::string, std::string> values;
    for (u32 n : sizes) {
        const std::string name = "v" + std::to_string(n);
        values[name] = make_value(name, n);
        ASSERT_EQ(write(name, values[name]), SF_OK) << n;
    }
    EXPECT_EQ(h_->element_cnt, values.size());
    for (const auto &[name, value] : values) {
        EXPECT_EQ(read(name), value) << name;
    }
    // Writes update the count and the map step by step, while opening derives them from the
    // records on flash. Both ways must agree, or a page in use could be handed out again.
    const u32 free_before = h_->free_pages;
    const std::vector<u8> map_before = map_copy();
    ASSERT_EQ(reopen(), SF_OK);
    EXPECT_EQ(h_->free_pages, free_before) << "the page map is rebuilt exactly at opening";
    EXPECT_EQ(map_copy(), map_before);
    for (const auto &[name, value] : values) {
        EXPECT_EQ(read(name), value) << name;
    }
    EXPECT_EQ(read("v0"), "") << "a value of length 0 reads back empty";
}

TEST_F(SfStore, PagesOfAValue)
{
    factory_open();
    // 300 / 128 rounds up to three value pages; with the record page that makes four.
    ASSERT_EQ(write("p", make_value("p", 300)), SF_OK);
    EXPECT_EQ(h_->free_pages, kUsablePages - 4) << "a record page and three value pages";
    const sf_index_s *rec = record("p");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(elems_pages(rec->elems(), rec->elem_cnt), 3u);
    ASSERT_EQ(write("empty", ""), SF_OK);
    EXPECT_EQ(h_->free_pages, kUsablePages - 5) << "an empty value takes its record page only";
    EXPECT_EQ(record("empty")->elem_cnt, 0);
}

TEST_F(SfStore, RewriteKeepsTheRecordPageAndFreesTheOldValue)
{
    factory_open();
    ASSERT_EQ(write("a", make_value("a", 500, 1)), SF_OK);
    const sf_index_s *first = record("a");
    // The fields are copied before the second write, because that write may replace the record
    // that first points to.
    const u16 block = first->block;
    const u8 page = first->page;
    const sf_data_elem_s old_elem = first->elems()[0];
    const u32 free_after_first = h_->free_pages;

    ASSERT_EQ(write("a", make_value("a", 500, 2)), SF_OK);
    const sf_index_s *second = record("a");
    EXPECT_EQ(second->block, block);
    EXPECT_EQ(second->page, page);
    // Block and page are joined into one page number over the whole area, so the same page number
    // in another block does not count as equal.
    EXPECT_NE(second->elems()[0].start_page + second->elems()[0].block * kBlockPages,
              old_elem.start_page + old_elem.block * kBlockPages)
        << "new data never goes to the pages of the old value";
    // Both values are 500 bytes, four pages each: four are taken for the new value and the old
    // four given back, while the record page is reused.
    EXPECT_EQ(h_->free_pages, free_after_first);
    EXPECT_EQ(h_->element_cnt, 1u);
    EXPECT_FALSE(page_taken(h_, old_elem.block * kBlockPages + old_elem.start_page));
    EXPECT_EQ(read("a"), make_value("a", 500, 2));
    ASSERT_EQ(reopen(), SF_OK);
    EXPECT_EQ(read("a"), make_value("a", 500, 2));
}

TEST_F(SfStore, FreePageAccountingIsExactAtTheBoundary)
{
    factory_open();
    // Every usable page but one for the record: the write fills the store.
    const std::string fits = make_value("big", (kUsablePages - 1) * kPage);
    // kUsablePages - 1 value pages and one record page add up to exactly kUsablePages.
    ASSERT_EQ(write("big", fits), SF_OK);
    EXPECT_EQ(h_->free_pages, 0u);
    EXPECT_EQ(read("big"), fits);
    const std::vector<u8> full_map = map_copy();
    // Even an empty value needs a record page, and none is left. The comparison with full_map
    // shows that the refused write changed no bit.
    EXPECT_EQ(write("x", ""), SF_ERR_NO_SPACE);
    EXPECT_EQ(map_copy(), full_map);

    ASSERT_EQ(sf_format(h_), SF_OK);
    const std::vector<u8> empty_map = map_copy();
    // One page more than there is: refused, and nothing is taken.
    EXPECT_EQ(write("big", make_value("big", kUsablePages * kPage)), SF_ERR_NO_SPACE);
    EXPECT_EQ(h_->free_pages, kUsablePages);
    EXPECT_EQ(map_copy(), empty_map);
    EXPECT_EQ(h_->element_cnt, 0u);
    EXPECT_EQ(read("big"), kNotFound);
}

TEST_F(SfStore, NameLengthLimit)
{
    factory_open();
    const std::string n32(32, 'n');
    const std::string n33(33, 'n');
    u8 *value = nullptr;
    // Counting flash reads shows that the length is checked before any lookup starts.
    const u32 reads_before = vexo_test::ram_flash_counters().reads;
    EXPECT_EQ(sf_read(h_, n33.c_str(), &value, nullptr), SF_ERR_CONFIG);
    EXPECT_EQ(vexo_test::ram_flash_counters().reads, reads_before) << "refused without flash access";
    EXPECT_EQ(write(n33, "v"), SF_ERR_CONFIG);
    EXPECT_EQ(sf_delete(h_, n33.c_str()), SF_ERR_CONFIG);
    EXPECT_EQ(sf_fuzzy_delete(h_, n33.c_str()), SF_ERR_CONFIG);

    // 32 characters are the longest name; with its NUL it takes 33 bytes in the record.
    ASSERT_EQ(write(n32, "v32"), SF_OK);
    EXPECT_EQ(read(n32), "v32");
    EXPECT_EQ(sf_delete(h_, n32.c_str()), SF_OK);
    EXPECT_EQ(read(n32), kNotFound);
    EXPECT_EQ(sf_delete(h_, n32.c_str()), SF_ERR_NOT_FOUND);
}

TEST_F(SfStore, PrefixReadsEnumerateInFlashOrder)
{
    factory_open();
    const char *names[] = {"dev_a", "cfg", "dev_b", "dev_c", "other"};
    for (const char *n : names) {
        ASSERT_EQ(write(n, make_value(n, 40)), SF_OK);
    }
    std::vector<std::string> found;
    // The cursor is the whole state of an enumeration: a page number over the area, starting at 0.
    // The caller keeps it, so the lookups through record() inside the loop do not disturb the
    // walk.
    u32 cursor = 0;
    u32 last_page = 0;
    u8 *value = nullptr;
    u32 len = 0;
    while (sf_fuzzy_read(h_, "dev_", &cursor, &value, &len) == SF_OK) {
        std::string v(reinterpret_cast<char *>(value), len);
        Free(value);
        for (const char *n : names) {
            // Each value is made from its name, so the value read tells which record was found.
            if (v == make_value(n, 40)) {
                found.push_back(n);
                const sf_index_s *rec = record(n);
                EXPECT_EQ(cursor, rec->block * kBlockPages + rec->page + 1u) << "cursor is past the record";
                // The cursor must grow with each match, otherwise the same record would be
                // returned again and the loop would not end.
                EXPECT_GT(cursor, last_page);
                last_page = cursor;
            }
        }
    }
    EXPECT_EQ(found.size(), 3u);
    // Calling again with the cursor from the finished walk still finds nothing; it does not start
    // over.
    EXPECT_EQ(sf_fuzzy_read(h_, "dev_", &cursor, &value, &len), SF_ERR_NOT_FOUND);

    u32 all = 0;
    for (cursor = 0; sf_fuzzy_read(h_, "", &cursor, &value, nullptr) == SF_OK; ++all) {
        Free(value);
    }
    EXPECT_EQ(all, 5u) << "an empty prefix matches every name";
}

TEST_F(SfStore, EmptyPrefixDeleteEmptiesTheStore)
{
    factory_open();
    // 40 names are more than the index cache holds, so the delete must also find records that
    // exist only on flash. Each name takes three pages, one for the record and two for 200 bytes.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(write("n" + std::to_string(i), make_value("n", 200, i)), SF_OK);
    }
    EXPECT_EQ(sf_fuzzy_delete(h_, ""), SF_OK);
    EXPECT_EQ(h_->element_cnt, 0u);
    EXPECT_EQ(h_->free_pages, kUsablePages);
    ASSERT_EQ(reopen(), SF_OK);
    EXPECT_EQ(h_->element_cnt, 0u);
    EXPECT_EQ(read("n7"), kNotFound);
}

TEST_F(SfStore, PrefixDeleteGoesOnAndReportsTheFirstFailure)
{
    factory_open();
    for (const char *n : {"p1", "p2", "p3", "q1"}) {
        ASSERT_EQ(write(n, make_value(n, 100)), SF_OK);
    }
    const u32 bad_block = record("p1")->block;
    // p2 and p3 must lie outside p1's block, or the failing rewrite of that block would affect
    // their deletion too.
    ASSERT_NE(record("p2")->block, bad_block);
    ASSERT_NE(record("p3")->block, bad_block);
    const u32 bad_addr = kDataStart + bad_block * kBlock;
    bool failed = false;
    // Only the first write to the start of the block fails. Later ones pass, so the store can put
    // the block back from its swap copy.
    g_write_fault = [bad_addr, &failed](u32 addr, u32) {
        const bool fail = addr == bad_addr && !failed;
        failed = failed || fail;
        return fail ? 77 : 0;
    };

    // The code 77 comes from p1, yet p2 and p3 are deleted after it: the error is kept and the
    // walk continues.
    EXPECT_EQ(sf_fuzzy_delete(h_, "p"), 77);
    g_write_fault = nullptr;
    EXPECT_EQ(read("p1"), make_value("p1", 100)) << "the failed block was put back from its copy";
    EXPECT_EQ(read("p2"), kNotFound);
    EXPECT_EQ(read("p3"), kNotFound);
    EXPECT_EQ(read("q1"), make_value("q1", 100));
    // Reopening checks that flash itself, and not just the cache, holds p1 and has lost p2.
    ASSERT_EQ(reopen(), SF_OK);
    EXPECT_EQ(read("p1"), make_value("p1", 100));
    EXPECT_EQ(read("p2"), kNotFound);
}

TEST_F(SfStore, SwapSlotsAreUsedInTurn)
{
    factory_open();
    std::vector<u32> slots;
    // The hook only watches. It turns the address of each erase in the swap area into a slot
    // number and returns 0, so that the erase goes ahead.
    g_erase_fault = [&slots](u32 addr, u32) {
        if (addr >= kSwapStart && addr < kKeyAddr) {
            slots.push_back((addr - kSwapStart) / kBlock);
        }
        return 0;
    };
    // Record and value of such a small write share one block, so each write uses one swap slot.
    // With two slots the third write returns to slot 0.
    for (const char *n : {"s1", "s2", "s3"}) {
        ASSERT_EQ(write(n, "small"), SF_OK);
    }
    EXPECT_EQ(slots, (std::vector<u32>{0, 1, 0}));
}

// A block whose write counter reached its maximum: its rewrites keep the
// counter there, so the swap copy of the version before never looks newer
// and the next opening keeps the new version.
TEST_F(SfStore, RewriteAtTheCounterMaximumSurvivesReopening)
{
    factory_open();
    ASSERT_EQ(write("v", "old"), SF_OK);
    const u32 block = record("v")->block;
    // The counter is set by hand: the block is read in plain form, changed, resealed so its
    // checksum matches, and stored again.
    std::vector<u8> img = read_plain_block(h_, block);
    put_be32(img.data() + kHdWriteCntOffset, UINT32_MAX);
    reseal(img);
    put_plain_block(h_, block, img);
    ASSERT_EQ(reopen(), SF_OK);
    ASSERT_EQ(write("v", "new"), SF_OK);
    // If the counter wrapped to 0, the swap copy holding UINT32_MAX would look newer at the next
    // opening and bring "old" back.
    EXPECT_EQ(block_write_cnt(read_plain_block(h_, block).data()), UINT32_MAX);
    ASSERT_EQ(reopen(), SF_OK);
    EXPECT_EQ(read("v"), "new");
}

TEST_F(SfStore, FormatLeavesTheHandleDescribingAnEmptyStore)
{
    factory_open();
    // Enough writes to fill the cache and move the allocation and swap positions, so the zeros
    // checked after the format come from the format.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(write("f" + std::to_string(i), make_value("f", 150, i)), SF_OK);
    }
    ASSERT_EQ(sf_format(h_), SF_OK);
    EXPECT_EQ(h_->element_cnt, 0u);
    EXPECT_EQ(h_->cache_cnt, 0u);
    EXPECT_EQ(h_->free_pages, kUsablePages);
    EXPECT_EQ(h_->alloc_cursor, 0u);
    EXPECT_EQ(h_->swap_next, 0u);
    EXPECT_EQ(read("f3"), kNotFound);
    ASSERT_EQ(write("after", "format"), SF_OK);
    EXPECT_EQ(read("after"), "format");
    ASSERT_EQ(reopen(), SF_OK);
    EXPECT_EQ(h_->element_cnt, 1u);
    EXPECT_EQ(read("after"), "format");
    EXPECT_EQ(read("f3"), kNotFound);
}

TEST_F(SfStore, FailedFormatLeavesTheHandleDescribingTheFlash)
{
    factory_open();
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(write("g" + std::to_string(i), make_value("g", 100, i)), SF_OK);
    }
    const u32 bad_addr = kDataStart + 5 * kBlock;
    // Each write to the start of block 5 fails, so the format cannot get past this block by trying
    // again.
    g_write_fault = [bad_addr](u32 addr, u32) { return addr == bad_addr ? 55 : 0; };
    EXPECT_EQ(sf_format(h_), 55);
    g_write_fault = nullptr;
    // Blocks 0-4 are empty now, block 5 is erased, blocks 6 and 7 kept
    // their records; nothing may be placed in block 5.
    u32 kept = 0;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "g" + std::to_string(i);
        const std::string got = read(name);
        if (got != kNotFound) {
            EXPECT_EQ(got, make_value("g", 100, i));
            ++kept;
        }
    }
    EXPECT_EQ(h_->element_cnt, kept);
    // The erased block has no valid header. All its pages, page 0 included, count as taken so the
    // allocator stays away from it.
    for (u32 p = 0; p < kBlockPages; ++p) {
        EXPECT_TRUE(page_taken(h_, 5 * kBlockPages + p));
    }
    // 3000 bytes need 24 pages, which must come from the blocks that are still usable.
    ASSERT_EQ(write("new", make_value("new", 3000)), SF_OK);
    EXPECT_EQ(read("new"), make_value("new", 3000));
}

TEST_F(SfStore, OneBadReadOfTheKeyBlockDoesNotReplaceIt)
{
    factory_open();
    ASSERT_EQ(write("factory", "data"), SF_OK);
    delete_flash_hand(h_);
    h_ = nullptr;
    const std::vector<u8> before = vexo_test::ram_flash_snapshot();
    int tampered = 0;
    g_read_tamper = [&tampered](u32 addr, u8 *buf, u32) {
        // The address is tested first, so tampered counts only reads of the key block, and only
        // the first of them gets a flipped bit.
        if (addr == kKeyAddr && tampered++ == 0) {
            buf[3] ^= 0x40;
        }
    };
    EXPECT_EQ(sf_flash_encrypt_key(&cfg_), SF_OK);
    // Two reads of the key block: the first is bad, the second good, and that is enough to keep
    // it. Replacing it after one bad read would change the salt and lose all the values.
    EXPECT_EQ(tampered, 2);
    EXPECT_EQ(vexo_test::ram_flash_snapshot(), before) << "the key block was kept";
    // The format flag is set, yet the data survives: a factory opening keeps blocks that verify.
    ASSERT_EQ(create_flash_hand_and_init(&h_, &cfg_, 1), SF_OK);
    EXPECT_EQ(read("factory"), "data");

    // A key block that reads bad every time is replaced: the values under
    // the old salt are then lost to the factory opening.
    delete_flash_hand(h_);
    h_ = nullptr;
    g_read_tamper = [](u32 addr, u8 *buf, u32) {
        if (addr == kKeyAddr) {
            buf[3] ^= 0x40;
        }
    };
    EXPECT_EQ(sf_flash_encrypt_key(&cfg_), SF_OK);
    // The hook goes before the opening, so the new key block is read as it was stored.
    g_read_tamper = nullptr;
    ASSERT_EQ(create_flash_hand_and_init(&h_, &cfg_, 1), SF_OK);
    EXPECT_EQ(read("factory"), kNotFound);
}

TEST_F(SfStore, WrongKeyFailsAPlainOpeningAndAFactoryOpeningFormats)
{
    factory_open();
    ASSERT_EQ(write("k", "v"), SF_OK);
    u8 other[SF_KEY_LEN] = {9};
    cfg_ = store_cfg(other);
    // The key block is intact, so the salt passes. The data blocks then fail to verify under the
    // other key, hence SF_ERR_BLOCK_INVALID and not SF_ERR_SALT.
    EXPECT_EQ(reopen(0), SF_ERR_BLOCK_INVALID);
    EXPECT_EQ(h_, nullptr);
    // The format flag is what permits wiping blocks that cannot be read; the plain opening before
    // it gave up instead.
    ASSERT_EQ(reopen(1), SF_OK);
    EXPECT_EQ(h_->element_cnt, 0u);
    EXPECT_EQ(read("k"), kNotFound);
}

TEST_F(SfStore, DamagedKeyBlockOverEncryptedBlocksNeedsTheFactoryPath)
{
    factory_open();
    ASSERT_EQ(write("k", "v"), SF_OK);
    delete_flash_hand(h_);
    h_ = nullptr;
    // Only a bit of the stored salt changes: its checksum no longer matches.
    vexo_test::ram_flash_bytes()[kKeyAddr - kBase + 8] ^= 0x01;
    // Taken after the bit flip, so the comparison shows whether the refused opening itself wrote
    // anything.
    const std::vector<u8> before = vexo_test::ram_flash_snapshot();

    EXPECT_EQ(create_flash_hand_and_init(&h_, &cfg_, 0), SF_ERR_SALT);
    EXPECT_EQ(h_, nullptr);
    EXPECT_EQ(vexo_test::ram_flash_snapshot(), before) << "encrypted blocks never pass for an old area";

    // Preparing the key block again stores a new salt, and the opening with the format flag then
    // formats the blocks that no longer verify under it.
    factory_open();
    EXPECT_EQ(h_->element_cnt, 0u) << "a new salt makes every old block unreadable";
    EXPECT_EQ(read("k"), kNotFound);
    ASSERT_EQ(write("k", "new"), SF_OK);
    EXPECT_EQ(reopen(), SF_OK);
    EXPECT_EQ(read("k"), "new");
}

TEST_F(SfStore, BlockThatDoesNotVerifyIsNotChangedAndAsksForAReset)
{
    factory_open();
    ASSERT_EQ(write("r", "value"), SF_OK);
    const u32 block = record("r")->block;
    // One bit flipped in the stored image makes the whole block fail its check, wherever in the
    // block it lies.
    vexo_test::ram_flash_bytes()[kDataStart - kBase + block * kBlock + 1000] ^= 0x01;
    const std::vector<u8> before = vexo_test::ram_flash_snapshot();
    // Rewriting a block carries over its other contents, so a block that fails its check must not
    // be used as the source. The write is refused and one reset is requested; the delete below
    // does the same.
    EXPECT_EQ(write("r", "other"), SF_ERR_BLOCK_INVALID);
    EXPECT_EQ(reset_requests(), 1);
    EXPECT_EQ(sf_delete(h_, "r"), SF_ERR_BLOCK_INVALID);
    EXPECT_EQ(reset_requests(), 2);
    EXPECT_EQ(vexo_test::ram_flash_snapshot(), before);
}

TEST_F(SfStore, RewriteFailingAtItsThirdDataBlockKeepsTheOldValue)
{
    factory_open();
    const std::string old_value = make_value("wide", 200);
    ASSERT_EQ(write("wide", old_value), SF_OK);
    // 90 pages reach into at least three blocks besides the record's.
    int data_writes = 0;
    // Only writes below the swap area are counted, as swap copies would shift the count. The third
    // fails, the later ones pass.
    g_write_fault = [&data_writes](u32 addr, u32) {
        return addr < kSwapStart && ++data_writes == 3 ? 66 : 0;
    };
    const u32 free_before = h_->free_pages;
    EXPECT_EQ(write("wide", make_value("wide", 90 * kPage, 1)), 66);
    g_write_fault = nullptr;
    EXPECT_EQ(h_->free_pages, free_before) << "the new pages were given back";
    // The old record and its pages are untouched when the failure comes, because new data goes to
    // other pages first.
    EXPECT_EQ(read("wide"), old_value);
    ASSERT_EQ(reopen(), SF_OK);
    EXPECT_EQ(read("wide"), old_value);
    // The count rebuilt from flash agrees: no record refers to the pages written before the
    // failure.
    EXPECT_EQ(h_->free_pages, free_before);
}

// Index records that passed the block checksum but not their own checks:
// opening refuses them, a lookup passes over them, and neither reads past
// what it was given.
struct Damage {
    const char *what;
    u32 offset;  // within the record
    std::vector<u8> bytes;
};

// The offsets fit the three-letter names the tests use. The name with its NUL fills bytes 18 to
// 21, so the first extent starts at 22 with its block, and its first and last page are at 24 and
// 25. 0xEA60 is 60000.
const Damage kDamages[] = {
    {"name length 0", 17, {0}},
    {"name length 200", 17, {200}},
    {"no terminator", 18, {'x', 'x', 'x', 'x'}},
    {"extent count 60000", 11, {0xEA, 0x60}},
    {"extent block past the area", 22, {0, 200}},
    {"extent page past the block", 24, {1, 250}},
    {"length far beyond its extents", 4, {0xFF, 0xFF, 0xFF, 0xFF}},
    {"record placed elsewhere", 10, {31}},
};

class SfDamagedRecord : public SfStore, public ::testing::WithParamInterface<Damage> {
protected:
    // Damages the record of name on flash, with a block checksum that matches.
    void damage(const std::string &name)
    {
        const sf_index_s *rec = record(name);
        ASSERT_NE(rec, nullptr);
        std::vector<u8> img = read_plain_block(h_, rec->block);
        memcpy(img.data() + rec->page * kPage + GetParam().offset, GetParam().bytes.data(), GetParam().bytes.size());
        // Without a matching block checksum the block itself would be refused and the checks of
        // the record would not be reached.
        reseal(img);
        put_plain_block(h_, rec->block, img);
    }
};

TEST_P(SfDamagedRecord, OpeningRefusesIt)
{
    factory_open();
    ASSERT_EQ(write("n00", "v"), SF_OK);
    damage("n00");
    // The format flag does not help here: the block verifies, so the opening reports the bad
    // record and does not wipe the area.
    EXPECT_EQ(reopen(1), SF_ERR_INDEX) << GetParam().what;
    EXPECT_EQ(h_, nullptr);
}

TEST_P(SfDamagedRecord, LookupPassesOverIt)
{
    factory_open();
    // More names than the cache holds, so that some are found on flash.
    for (int i = 0; i < 40; ++i) {
        // Numbers from 10 to 49 keep each name at three letters, as the offsets in kDamages
        // require.
        ASSERT_EQ(write("n" + std::to_string(10 + i), make_value("n", 20, i)), SF_OK);
    }
    ASSERT_EQ(reopen(), SF_OK);
    // A full cache out of 40 names guarantees that the search below finds one that is not in it.
    ASSERT_EQ(h_->cache_cnt, SF_INDEX_CACHE_MAX);
    std::string uncached;
    for (int i = 0; i < 40 && uncached.empty(); ++i) {
        const std::string name = "n" + std::to_string(10 + i);
        bool cached = false;
        for (u32 c = 0; c < h_->cache_cnt; ++c) {
            cached = cached || name == h_->index_cache[c]->name;
        }
        if (!cached) {
            uncached = name;
        }
    }
    ASSERT_FALSE(uncached.empty());
    // Damage its record behind the open handle's back.
    const sf_index_s *rec = nullptr;
    {
        // A second handle on the same flash does the damage. Swapping it into h_ makes record()
        // and damage() work on it, while the first handle keeps its cache and page map and learns
        // nothing of the change.
        sf_flash_hand_s *probe = nullptr;
        ASSERT_EQ(create_flash_hand_and_init(&probe, &cfg_, 0), SF_OK);
        std::swap(probe, h_);
        rec = record(uncached);
        ASSERT_NE(rec, nullptr);
        damage(uncached);
        std::swap(probe, h_);
        delete_flash_hand(probe);
    }
    const u32 free_before = h_->free_pages;
    EXPECT_EQ(read(uncached), kNotFound) << GetParam().what;
    // Only the record page comes back. The one page of the 20-byte value stays taken, since the
    // extents of a damaged record cannot tell which pages are really its own.
    EXPECT_EQ(h_->free_pages, free_before + 1) << "the damaged record's page is given back";
    u32 cursor = 0;
    u8 *value = nullptr;
    u32 seen = 0;
    while (sf_fuzzy_read(h_, "n", &cursor, &value, nullptr) == SF_OK) {
        Free(value);
        ++seen;
    }
    // The walk passes over the damaged record and still reaches the other 39.
    EXPECT_EQ(seen, 39u);
    EXPECT_EQ(sf_fuzzy_delete(h_, "n"), SF_OK);
}

// Eight damages run through both tests, giving 16 runs.
INSTANTIATE_TEST_SUITE_P(Damages, SfDamagedRecord, ::testing::ValuesIn(kDamages));

TEST_F(SfStore, UnencryptedAreaIsConvertedByAPlainOpening)
{
    std::map<std::string, std::string> values;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "old" + std::to_string(i);
        // Lengths run from 1 to 11 * 37 + 1 = 408 bytes, so values of one to four pages are
        // converted.
        values[name] = make_value(name, 37 * static_cast<u32>(i) + 1);
    }
    values["empty"] = "";
    write_unencrypted_area(values);

    // The format flag is 0: converting an old area must work without permission to wipe it.
    ASSERT_EQ(create_flash_hand_and_init(&h_, &cfg_, 0), SF_OK);
    EXPECT_EQ(h_->element_cnt, values.size());
    for (const auto &[name, value] : values) {
        EXPECT_EQ(read(name), value) << name;
    }
    // Nothing is left on flash in the clear.
    const u8 *block0 = vexo_test::ram_flash_bytes() + (kDataStart - kBase);
    // The raw bytes of block 0 no longer pass as a plain block, so the block was rewritten in its
    // encrypted form.
    EXPECT_FALSE(block_image_valid(sum32, block0, kBlock, 0));
    // This opening meets an area that is already converted and has to read it as an ordinary
    // encrypted store.
    ASSERT_EQ(reopen(), SF_OK);
    for (const auto &[name, value] : values) {
        EXPECT_EQ(read(name), value) << name;
    }
}

// Records whose pages overlap, in an unencrypted area whose block checksum
// (a byte sum) was made to match again: "a" holds pages 1-2, "b" pages 3-4,
// and one record's extent is bent onto a page already claimed. Rewriting or
// deleting either record would free a page the other still uses, so the
// opening refuses the area as it refuses any damaged record.
struct SharedPage {
    const char *what;
    u8 record_page;  // the record whose one-page extent is bent
    u8 page;         // where it now points
};

// Uses the plain fixture without factory_open, because the area must stay unencrypted for its
// bytes to be edited directly.
class SfSharedPage : public SfStore, public ::testing::WithParamInterface<SharedPage> {};

TEST_P(SfSharedPage, OpeningRefusesTheArea)
{
    write_unencrypted_area({{"a", "value a"}, {"b", "value b"}});
    u8 *block0 = vexo_test::ram_flash_bytes() + (kDataStart - kBase);
    std::vector<u8> img(block0, block0 + kBlock);
    // The one-letter name and its NUL take 2 bytes after the fixed part. The extent follows: two
    // bytes of block, then first and last page.
    u8 *extent = img.data() + GetParam().record_page * kPage + kIdxFixedSize + 2;  // after the 1-letter name
    // Guards the layout assumed here: each value lies on the page right after its record, so
    // record page 1 has its value on page 2.
    ASSERT_EQ(extent[2], GetParam().record_page + 1);
    // First and last page are set alike, so the extent keeps its length of one page and the record
    // passes its own checks. Only the comparison with other claims can reveal the overlap.
    extent[2] = extent[3] = GetParam().page;
    reseal(img);
    memcpy(block0, img.data(), kBlock);

    EXPECT_EQ(create_flash_hand_and_init(&h_, &cfg_, 0), SF_ERR_INDEX) << GetParam().what;
    EXPECT_EQ(h_, nullptr);
    EXPECT_EQ(create_flash_hand_and_init(&h_, &cfg_, 1), SF_ERR_INDEX) << "a factory opening too";
    EXPECT_EQ(h_, nullptr);
}

// In the first three cases the page is already claimed when b's extent is read. In the last, a
// claims page 3 before b's record there has been reached, so the clash shows only when that record
// is read.
const SharedPage kSharedPages[] = {
    {"b's value on a's record page", 3, 1},
    {"b's value on a's value", 3, 2},
    {"b's value on its own record page", 3, 3},
    {"a's value on b's record page, read later", 1, 3},
};
INSTANTIATE_TEST_SUITE_P(Overlaps, SfSharedPage, ::testing::ValuesIn(kSharedPages));

// Allocation on a fragmented page map: more runs than fit into a record
// page, so the smallest runs are given up for later, longer ones.
TEST_F(SfStore, FragmentedSpaceIsSplitIntoAtMostAPageOfExtents)
{
    factory_open();
    // Blocks 0-3: every other page taken, so 1-page runs; blocks 4-7 free.
    for (u32 p = 0; p < 4 * kBlockPages; p += 2) {
        // Even pages are taken and odd ones stay free, so no two free pages touch. Page 0 of each
        // block was already taken by the header.
        page_take(h_, p);
    }
    h_->alloc_cursor = 0;
    const u32 free_before = h_->free_pages;
    // A record must fit into one page: 128 bytes less 18 fixed and 2 for "z" and its NUL leave
    // 108, room for 27 extents of 4 bytes.
    const u32 max_elems = (kPage - 1 - 19) / 4;  // 27 for a one-character name
    // 27 one-page runs hold only 27 pages, so the allocation must exchange most of them for the
    // long runs in blocks 4 to 7.
    const u32 needed = 60;
    sf_data_elem_s *elems = nullptr;
    u32 cnt = 0;
    ASSERT_EQ(__sf_alloc_data_elem_by_len(h_, needed * kPage, &elems, &cnt, "z"), SF_OK);
    EXPECT_LE(cnt, max_elems);
    EXPECT_EQ(elems_pages(elems, cnt), needed);
    EXPECT_EQ(h_->free_pages, free_before - needed);
    // Counts the extents' pages in the map itself, since a right free count alone would not show
    // that the right bits were set.
    u32 taken_in_map = 0;
    for (u32 i = 0; i < cnt; ++i) {
        for (u32 p = elems[i].start_page; p <= elems[i].end_page; ++p) {
            taken_in_map += page_taken(h_, elems[i].block * kBlockPages + p) ? 1 : 0;
        }
    }
    EXPECT_EQ(taken_in_map, needed);
    // Gives the pages back to the map; the array itself belongs to the caller and is freed
    // separately.
    __sf_free_data_by_elem(h_, elems, cnt);
    Free(elems);
    EXPECT_EQ(h_->free_pages, free_before);

    // The same through a write, read back after reopening.
    h_->alloc_cursor = 0;
    // 5 bytes less than 60 pages still round up to 60, so the write needs the same number of value
    // pages as the direct call.
    const std::string value = make_value("z", needed * kPage - 5);
    ASSERT_EQ(write("z", value), SF_OK);
    EXPECT_LE(record("z")->elem_cnt, max_elems);
    EXPECT_EQ(read("z"), value);
    ASSERT_EQ(reopen(), SF_OK);
    EXPECT_EQ(read("z"), value);
}

TEST_F(SfStore, OnlySmallRunsLeftFailsTheScan)
{
    factory_open();
    // Single free pages only: 27 extents can never hold 60 pages, and the
    // scan round the area ends without them.
    for (u32 p = 0; p < h_->total_pages; p += 2) {
        page_take(h_, p);
    }
    const u32 free_before = h_->free_pages;
    sf_data_elem_s *elems = nullptr;
    u32 cnt = 0;
    // More than 60 pages are free in total, but no 27 runs can cover them, so the result is
    // SF_ERR_CONFIG and not SF_ERR_NO_SPACE.
    EXPECT_EQ(__sf_alloc_data_elem_by_len(h_, 60 * kPage, &elems, &cnt, "z"), SF_ERR_CONFIG);
    // Runs collected before the scan gave up must be returned, and the caller gets no array to
    // free.
    EXPECT_EQ(h_->free_pages, free_before);
    EXPECT_EQ(elems, nullptr);
}

}  // namespace
