// The open file store: slots, limits, prefix operations, format, factory,
// backup scheduling, and failures that must leave every value as it was.
#include <string>

#include "failing_memory.h"
#include "kvs_test_util.h"
#include "simplekv_priv.h"
#include "vexo_aes.h"

using namespace kvs_test;
using vexo::kvs::HdImage;
using vexo::kvs::kHdSize;

namespace {

// Each test starts with an open store over an empty directory, so record numbers and slot offsets
// can be worked out from the order of its writes. Tests reach past the API into the files, through
// file_header and FakeFs, to check layout as well as values.
class SimplekvOps : public StoreTest {
protected:
    void SetUp() override
    {
        // The base fixture must be set up before the store opens on it. A fatal failure in SetUp
        // keeps the test body from running, so no test runs on a store that did not open.
        StoreTest::SetUp();
        ASSERT_EQ(open_store(), 0);
    }
};

// The data file is exactly one header long at first, since slots are appended only as records are
// made. A backup appears only after a change.
TEST_F(SimplekvOps, EmptyDirectoryMakesKeyAndDataFileButNoBackup)
{
    EXPECT_EQ(FakeFs::get().content(kKeyFile).size(), 16u);
    EXPECT_EQ(FakeFs::get().content(kData).size(), kHdSize);
    EXPECT_FALSE(FakeFs::get().exists(kBak));
    const HdImage h = file_header();
    EXPECT_EQ(h.hd.magic, 0x55AA55AAu);
    EXPECT_EQ(h.hd.version, 2u);
    EXPECT_EQ(h.hd.mag_rec_cnt, 0u);
}

TEST_F(SimplekvOps, ValuesRoundTripAndSurviveRestart)
{
    ASSERT_EQ(write_kv("alpha", "one"), 0);
    ASSERT_EQ(write_kv("beta", std::string(1000, 'b')), 0);
    // Reading only after the reopen proves that the values came back from the files and the key
    // file, not from state left in memory.
    reopen();
    std::vector<u8> v;
    ASSERT_EQ(read_kv("alpha", &v), 0);
    EXPECT_EQ(v, bytes("one"));
    ASSERT_EQ(read_kv("beta", &v), 0);
    EXPECT_EQ(v.size(), 1000u);
    EXPECT_EQ(read_kv("gamma", &v), -3);
    // Values are never stored in the clear.
    const std::vector<u8> file = FakeFs::get().content(kData);
    EXPECT_EQ(std::search(file.begin(), file.end(), v.begin(), v.begin() + 20), file.end());
}

// The stored length is the value padded up to the next multiple of 16, with at least one byte of
// padding: 16 bytes become 32, while 15 become 16. The slot is 68 bytes larger than that, giving
// 100 and 84, and the next slot starts right where the previous one ends.
TEST_F(SimplekvOps, SlotSizesFollowTheStoredLength)
{
    ASSERT_EQ(write_kv("k16", std::string(16, 'x')), 0);
    ASSERT_EQ(write_kv("k15", std::string(15, 'x')), 0);
    const HdImage h = file_header();
    EXPECT_EQ(h.rec[0].datalen, 32u);
    EXPECT_EQ(h.rec[0].size, 100u);
    EXPECT_EQ(h.rec[0].start, kHdSize);
    EXPECT_EQ(h.rec[1].datalen, 16u);
    EXPECT_EQ(h.rec[1].size, 84u);
    EXPECT_EQ(h.rec[1].start, kHdSize + 100);
}

TEST_F(SimplekvOps, RewriteInPlaceOrIntoTheFirstFreedSlotThatFits)
{
    ASSERT_EQ(write_kv("a", std::string(10, 'a')), 0);   // slot 84
    ASSERT_EQ(write_kv("b", std::string(100, 'b')), 0);  // slot 180
    ASSERT_EQ(write_kv("a", std::string(60, 'A')), 0);   // 64 stored: fits 84, in place
    HdImage h = file_header();
    EXPECT_EQ(h.hd.mag_rec_cnt, 2u);
    EXPECT_EQ(h.rec[0].datalen, 64u);
    ASSERT_EQ(simplekv_delete("b"), 0);
    // 128 stored bytes do not fit a's own slot of 84, so the key moves to record 1 and record 0 is
    // freed. The count stays 2 because freed records stay in the table to be reused.
    ASSERT_EQ(write_kv("a", std::string(120, 'A')), 0);  // 128 stored: takes b's freed 180
    h = file_header();
    EXPECT_EQ(h.hd.mag_rec_cnt, 2u);
    EXPECT_EQ(h.rec[0].valid, 0u);
    EXPECT_EQ(h.rec[1].valid, 1u);
    EXPECT_STREQ(h.rec[1].key, "a");
    // 500 bytes are stored as 512, more than the freed 84 or the current 180. The new slot goes
    // behind both, at 84 + 180 = 264 bytes into the slot area.
    ASSERT_EQ(write_kv("a", std::string(500, 'Z')), 0);  // nothing fits: a new slot
    h = file_header();
    EXPECT_EQ(h.hd.mag_rec_cnt, 3u);
    EXPECT_EQ(h.rec[2].start, kHdSize + 84 + 180);
    std::vector<u8> v;
    ASSERT_EQ(read_kv("a", &v), 0);
    EXPECT_EQ(v, bytes(std::string(500, 'Z')));
}

TEST_F(SimplekvOps, KeyAndValueLimits)
{
    const std::string k32(32, 'k'), k33(33, 'k');
    EXPECT_EQ(write_kv(k32, "v"), 0);
    EXPECT_EQ(write_kv(k33, "v"), -2);
    std::vector<u8> v;
    EXPECT_EQ(read_kv(k33, &v), -2);
    // The same bad key gives -2 from write and read but -1 from delete: each function has its own
    // error codes.
    EXPECT_EQ(simplekv_delete(k33.c_str()), -1);
    EXPECT_EQ(simplekv_write("k", reinterpret_cast<const u8 *>("x"), 0), -2);
    EXPECT_EQ(simplekv_write(nullptr, reinterpret_cast<const u8 *>("x"), 1), -1);
    // The stored length must fit the 16-bit length field.
    EXPECT_EQ(write_kv("big", std::string(65519, 'x')), 0);
    // 65519 bytes pad to 65520, which still fits in 16 bits. 65520 is already a multiple of 16, so
    // it gains a whole block and becomes 65536, one more than the field can hold.
    EXPECT_EQ(write_kv("big2", std::string(65520, 'x')), -2);
    ASSERT_EQ(read_kv("big", &v), 0);
    EXPECT_EQ(v.size(), 65519u);
    EXPECT_EQ(read_kv("big2", &v), -3);
}

// The table has 512 records, and each "v" takes the smallest slot, 84 bytes.
TEST_F(SimplekvOps, FullRecordTableRefusesAndKeepsTheOldValue)
{
    for (int i = 0; i < 512; ++i) {
        ASSERT_EQ(write_kv("k" + std::to_string(i), "v"), 0) << i;
    }
    EXPECT_EQ(write_kv("one-more", "v"), -100);
    // An existing key is refused too: 208 stored bytes outgrow its slot, and moving the value
    // would need another record. The old value must not be freed before a new place is certain.
    EXPECT_EQ(write_kv("k5", std::string(200, 'x')), -100);
    std::vector<u8> v;
    ASSERT_EQ(read_kv("k5", &v), 0);
    EXPECT_EQ(v, bytes("v"));
    // Freed places that nothing fits still count.
    ASSERT_EQ(simplekv_delete("k6"), 0);
    EXPECT_EQ(write_kv("one-more", std::string(200, 'x')), -100);
    // Five bytes are stored as 16 and fit the 84-byte slot k6 left behind, so a full table still
    // takes new keys that can reuse a record.
    EXPECT_EQ(write_kv("one-more", "small"), 0);
}

TEST_F(SimplekvOps, PrefixReadVisitsEveryMatchOnceIgnoringCase)
{
    ASSERT_EQ(write_kv("tls_ca_cnt", "2"), 0);
    ASSERT_EQ(write_kv("other", "x"), 0);
    ASSERT_EQ(write_kv("TLS_CA0", "c0"), 0);
    ASSERT_EQ(write_kv("tls_ca1", "c1"), 0);
    u8 *value = nullptr;
    u32 len = 0;
    u32 index = 0;
    ASSERT_EQ(simplekv_fuzz_read("tls_ca", &index, &value, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(value), len), "2");
    EXPECT_EQ(index, 1u);
    simplekv_free_data(value);
    std::vector<std::string> seen;
    // Starting from 1 also begins at the first match, so "2" is returned again although the call
    // from 0 already left index at 1. A walk that should see each match once starts here, not at
    // 0.
    index = 1;
    while (simplekv_fuzz_read("tls_ca", &index, &value, &len) == 0) {
        seen.emplace_back(reinterpret_cast<char *>(value), len);
        simplekv_free_data(value);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"2", "c0", "c1"}));
    // The call that ends the walk leaves value null, so there is nothing to free after the loop.
    EXPECT_EQ(value, nullptr);
}

TEST_F(SimplekvOps, PrefixDeleteRemovesEveryMatch)
{
    ASSERT_EQ(write_kv("tls_ca_cnt", "2"), 0);
    ASSERT_EQ(write_kv("TLS_CA0", "c0"), 0);
    ASSERT_EQ(write_kv("keep", "k"), 0);
    ASSERT_EQ(simplekv_fuzz_delete("tls_ca"), 0);
    std::vector<u8> v;
    EXPECT_EQ(read_kv("tls_ca_cnt", &v), -3);
    EXPECT_EQ(read_kv("TLS_CA0", &v), -3);
    EXPECT_EQ(read_kv("keep", &v), 0);
}

// Deleting a key that is not there counts as success, but it must not touch the disk, raise the
// write count or arm the backup timer.
TEST_F(SimplekvOps, DeletingAnAbsentKeyWritesNothing)
{
    const u32 wr = file_header().hd.wr_count;
    const u64 calls = FakeFs::get().mutating_calls();
    EXPECT_EQ(simplekv_delete("absent"), 0);
    EXPECT_EQ(FakeFs::get().mutating_calls(), calls);
    EXPECT_EQ(file_header().hd.wr_count, wr);
    EXPECT_FALSE(ManualSched::armed());
}

TEST_F(SimplekvOps, FormatEmptiesAndRestartsTheSlotArea)
{
    ASSERT_EQ(write_kv("a", "1"), 0);
    ASSERT_EQ(write_kv("b", "2"), 0);
    ASSERT_EQ(simplekv_format(), 0);
    HdImage h = file_header();
    EXPECT_EQ(h.hd.mag_rec_cnt, 0u);
    // Formatting begins a new header whose own write is the first one counted, whatever the count
    // was before.
    EXPECT_EQ(h.hd.wr_count, 1u);
    ASSERT_EQ(write_kv("c", "3"), 0);
    h = file_header();
    EXPECT_EQ(h.rec[0].start, kHdSize);
    reopen();
    std::vector<u8> v;
    EXPECT_EQ(read_kv("a", &v), -3);
    EXPECT_EQ(read_kv("c", &v), 0);
}

TEST_F(SimplekvOps, BackupIsCopiedOnceAfterTheFirstChange)
{
    ASSERT_EQ(write_kv("a", "1"), 0);
    EXPECT_TRUE(ManualSched::armed());
    EXPECT_EQ(ManualSched::last_delay_ms(), 120000u);
    ASSERT_EQ(write_kv("b", "2"), 0);
    EXPECT_EQ(ManualSched::starts(), 1u);  // later changes do not re-arm
    // The timer running out only queues the copy; run_jobs performs it and returns how many jobs
    // ran. Both steps are needed before the backup file can be checked.
    ManualSched::fire();
    EXPECT_EQ(ManualSched::run_jobs(), 1);
    EXPECT_EQ(FakeFs::get().content(kBak), FakeFs::get().content(kData));
    EXPECT_FALSE(FakeFs::get().exists(kBak + ".tmp"));
    ASSERT_EQ(write_kv("c", "3"), 0);
    // Once the copy is done, the next change arms the timer again.
    EXPECT_EQ(ManualSched::starts(), 2u);
}

TEST_F(SimplekvOps, FactoryRemovesFilesAndStopsPendingBackups)
{
    ASSERT_EQ(write_kv("a", "1"), 0);
    ManualSched::fire();  // a job is queued but has not run
    ASSERT_EQ(simplekv_factory(), 0);
    EXPECT_FALSE(FakeFs::get().exists(kData));
    EXPECT_FALSE(FakeFs::get().exists(kBak));
    // The key file outlives the factory reset, so the store opened below goes on under the same
    // key.
    EXPECT_TRUE(FakeFs::get().exists(kKeyFile));
    EXPECT_EQ(ManualSched::run_jobs(), 1);
    EXPECT_FALSE(FakeFs::get().exists(kBak));  // the job left the closed store alone
    std::vector<u8> v;
    EXPECT_EQ(read_kv("a", &v), -2);
    EXPECT_EQ(write_kv("a", "1"), -3);
    EXPECT_EQ(simplekv_format(), -1);
    EXPECT_EQ(simplekv_factory(), -1);
    reopen();
    EXPECT_EQ(read_kv("a", &v), -3);
}

// The job belongs to the opening that queued it. The store is open again and still holds a value
// when the job runs, so a job that checked only for an open store would make a backup here.
TEST_F(SimplekvOps, QueuedBackupOfAClosedStoreDoesNothing)
{
    ASSERT_EQ(write_kv("a", "1"), 0);
    ManualSched::fire();
    ASSERT_EQ(simplekv_deinit(), 0);
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(ManualSched::run_jobs(), 1);
    EXPECT_FALSE(FakeFs::get().exists(kBak));
}

TEST_F(SimplekvOps, DamagedValueReadsAsDamagedAndOthersStayReadable)
{
    ASSERT_EQ(write_kv("a", "first"), 0);
    ASSERT_EQ(write_kv("b", "second"), 0);
    // Record 0's stored bytes start at kHdSize, so this changes one of a's bytes and leaves the
    // header and b's slot as they were.
    FakeFs::get().flip(kData, kHdSize + 3);
    std::vector<u8> v;
    EXPECT_EQ(read_kv("a", &v), -6);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(read_kv("b", &v), 0);
}

// Values above the pools' largest block, so that every buffer comes from
// the platform heap, where the failing table sits.
// Stored bytes that pass their CRC but decrypt to bad padding are damage,
// never a length.
TEST_F(SimplekvOps, BadPaddingReadsAsDamaged)
{
    ASSERT_EQ(write_kv("a", "value"), 0);
    vexo::kvs::UDB_S *db = vexo::kvs::udb;
    u8 block[16] = {};  // ends in 0: no valid padding
    ASSERT_EQ(aes128_ecb_encode_raw(block, 16, block, db->key), 0);
    const u32 start = db->hd->rec[0].start;
    FakeFs::get().patch(kData, start, std::vector<u8>(block, block + 16));
    // The block replaces all 16 stored bytes of "value", so the recorded length still holds. With
    // the CRC matched in the header in memory, only the padding check is left to reject it.
    db->hd->rec[0].crc32 = hash_crc32i_total(block, 16);
    std::vector<u8> v;
    EXPECT_EQ(read_kv("a", &v), -6);
    EXPECT_TRUE(v.empty());
}

TEST_F(SimplekvOps, OutOfMemoryIsAnErrorNeverAMissingKey)
{
    const std::string first(300, 'f');
    ASSERT_EQ(write_kv("a", first), 0);
    // Only non-fatal checks stand between here and uninstall. An ASSERT would return early and
    // leave the failing table in place for the tests that follow.
    vexo_test::FailingMemory::install();
    std::vector<u8> v;
    // Each allocation of a read in turn fails, until the read needs no more
    // than were let through.
    u32 failed = 0;
    for (u32 nth = 1; nth <= 8; ++nth) {
        vexo_test::FailingMemory::fail_nth(nth);
        const i32 rc = read_kv("a", &v);
        if (rc == 0) {
            break;
        }
        EXPECT_EQ(rc, -4) << nth;
        ++failed;
    }
    // Without at least one failure the loop would prove nothing, as when the buffers came from a
    // pool instead of the heap.
    EXPECT_GE(failed, 1u);
    // No memory for the encryption: refused before anything is written.
    const u64 calls = FakeFs::get().mutating_calls();
    vexo_test::FailingMemory::fail_nth(1);
    EXPECT_EQ(write_kv("a", std::string(300, 's')), -3);
    EXPECT_EQ(FakeFs::get().mutating_calls(), calls);
    vexo_test::FailingMemory::uninstall();
    ASSERT_EQ(read_kv("a", &v), 0);
    EXPECT_EQ(v, bytes(first));
}

// A change whose writing fails at any of its write calls, short or failed,
// is either complete or undone; the store goes on working either way.
TEST_F(SimplekvOps, FailedWritesLeaveOldOrNewValueAndTheStoreWorking)
{
    ASSERT_EQ(write_kv("a", std::string(40, 'o')), 0);
    ASSERT_EQ(write_kv("b", "keep"), 0);
    for (const bool short_write : {false, true}) {
        for (u64 n = 1; n < 20; ++n) {
            SCOPED_TRACE(::testing::Message() << "call " << n << (short_write ? " short" : " failed"));
            const std::string fresh(40, static_cast<char>('a' + n));
            FakeFs::get().fail_at(n, short_write);
            const i32 rc = write_kv("a", fresh);
            // A change may need fewer than n calls, so the pending failure is cleared before it
            // can hit the calls that follow.
            FakeFs::get().disarm();
            EXPECT_TRUE(rc == 0 || rc == -7) << rc;
            std::vector<u8> v;
            ASSERT_EQ(read_kv("a", &v), 0);
            // Only a success fixes which value must be there. After -7 the read has to work, but
            // its value is not compared.
            if (rc == 0) {
                EXPECT_EQ(v, bytes(fresh));
            }
            // This write goes through the same open store, showing that it recovers without a
            // restart. The reopen below then checks that the files agree.
            ASSERT_EQ(write_kv("a", std::string(40, 'o')), 0);
            ASSERT_EQ(read_kv("b", &v), 0);
            reopen();
            ASSERT_EQ(read_kv("a", &v), 0);
            EXPECT_EQ(v, bytes(std::string(40, 'o')));
        }
    }
}

TEST_F(SimplekvOps, FullDiskRefusesChangesAndKeepsValues)
{
    ASSERT_EQ(write_kv("a", "old"), 0);
    FakeFs::get().full_from(1);
    EXPECT_EQ(write_kv("a", "new"), -7);
    EXPECT_EQ(write_kv("n", "new"), -7);
    // Delete and format report a failed write as -2, where write gives -7.
    EXPECT_EQ(simplekv_delete("a"), -2);
    EXPECT_EQ(simplekv_format(), -2);
    std::vector<u8> v;
    ASSERT_EQ(read_kv("a", &v), 0);
    EXPECT_EQ(v, bytes("old"));
    FakeFs::get().disarm();
    ASSERT_EQ(write_kv("a", "new"), 0);
    reopen();
    ASSERT_EQ(read_kv("a", &v), 0);
    EXPECT_EQ(v, bytes("new"));
}

// The disk fills at any point of a change and stays full for a while: the
// change is refused (old value) or committed in the journal and finished
// once writing works again (new value), never half of it.
TEST_F(SimplekvOps, ChangeCommittedWhileTheDiskFillsIsFinishedLater)
{
    const std::string old_value(30, 'o');
    // The mutating calls one such change makes.
    ASSERT_EQ(write_kv("a", old_value), 0);
    const u64 before = FakeFs::get().mutating_calls();
    // The key already has a slot and both values are stored as 32 bytes, so this is a rewrite in
    // place, the same kind of change the loop makes. Its call count therefore covers every point
    // where the disk can fill.
    ASSERT_EQ(write_kv("a", std::string(30, 'p')), 0);
    const u64 calls = FakeFs::get().mutating_calls() - before;
    ASSERT_GE(calls, 3u);  // the journal, the value, the header
    for (u64 n = 1; n <= calls; ++n) {
        SCOPED_TRACE(::testing::Message() << "full from call " << n);
        ASSERT_EQ(write_kv("a", old_value), 0);
        const std::string fresh(30, static_cast<char>('a' + n));
        FakeFs::get().full_from(n);
        const i32 rc = write_kv("a", fresh);
        EXPECT_TRUE(rc == 0 || rc == -7) << rc;
        // The disk is still full, so a further change must be refused even when the one before it
        // was committed.
        EXPECT_EQ(write_kv("b", "x"), -7);
        FakeFs::get().disarm();
        std::vector<u8> v;
        ASSERT_EQ(read_kv("a", &v), 0);
        // Here the return code alone decides the value: 0 means the new one and -7 the old one,
        // both now and after the restart.
        EXPECT_EQ(v, bytes(rc == 0 ? fresh : old_value));
        reopen();
        ASSERT_EQ(read_kv("a", &v), 0);
        EXPECT_EQ(v, bytes(rc == 0 ? fresh : old_value));
    }
}

TEST_F(SimplekvOps, OperationsOnAClosedStoreFail)
{
    ASSERT_EQ(simplekv_deinit(), 0);
    std::vector<u8> v;
    // On a closed store, read gives -2 and write -3, while -3 from a read of an open store means
    // the key is absent. Codes must be judged per function.
    EXPECT_EQ(read_kv("a", &v), -2);
    EXPECT_EQ(write_kv("a", "1"), -3);
    EXPECT_EQ(simplekv_delete("a"), -2);
    EXPECT_EQ(simplekv_format(), -1);
    EXPECT_EQ(simplekv_show_status(), -1);
    EXPECT_EQ(simplekv_free_data(nullptr), -1);
    // Closing a store that is already closed succeeds, so cleanup code can call it without knowing
    // the state.
    EXPECT_EQ(simplekv_deinit(), 0);
}

}  // namespace
