// Memory pools: block sizes and fall-through, release by address, double
// frees, private partitions, set-up failures and concurrent use.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "failing_heap.h"
#include "failing_memory.h"
#include "mem_pool.h"
#include "mem_pool_internal.h"
#include "pool_partitions.h"
#include "uni_log.h"

namespace
{

using vexo_test::partitions;
using vexo_test::source_of;

// Tests fixed-size block pools placed in front of the heap. The fixture sets up the default table
// for each test; TearDown frees the held blocks, requires every partition to be full again and
// deletes the manager, so a block a test forgets to return shows up as a failure. source_of
// reports the block size of the pool that served an address, or 0 for the heap. The manager is one
// global, pSysMemPoolMag, so the suites without the fixture create and delete it themselves and
// have to leave it null for the next test.
class Pools : public ::testing::Test
{
   protected:
    void SetUp() override { ASSERT_EQ(SysMemoryPoolSetup(), 0); }
    void TearDown() override
    {
        // Blocks go back first, then the counts are checked, and only then is the manager deleted,
        // because the partitions do not outlive it.
        for (void *p : held_) {
            Free(p);
        }
        for (mem_partition_s *part : partitions()) {
            EXPECT_EQ(pool_partition_free_blocks(part), part->memNBlks) << "block size " << part->memBlkSize;
        }
        SysMemoryPoolDelete();
        EXPECT_EQ(pSysMemPoolMag.load(), nullptr);
    }
    // A failed allocation is reported but still recorded; that is harmless, since Free accepts
    // null.
    void *hold(u32 size)
    {
        void *p = Malloc(size);
        EXPECT_NE(p, nullptr);
        held_.push_back(p);
        return p;
    }
    std::vector<void *> held_;
};

TEST_F(Pools, DefaultTableInOrder)
{
    const std::vector<mem_partition_s *> parts = partitions();
    ASSERT_EQ(parts.size(), 4u);
    const u32 sizes[] = {16, 32, 64, 256};
    const u32 counts[] = {64, 32, 32, 8};
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i]->memBlkSize, sizes[i]);
        EXPECT_EQ(parts[i]->memNBlks, counts[i]);
        // end is the address of the last byte, not one past it, hence the + 1: 64 blocks of 16
        // bytes span 1024, and end is begin + 1023.
        EXPECT_EQ(static_cast<char *>(parts[i]->end) - static_cast<char *>(parts[i]->begin) + 1,
                  static_cast<std::ptrdiff_t>(sizes[i] * counts[i]));
    }
}

TEST_F(Pools, SizesPickTheSmallestFittingPool)
{
    struct Case {
        u32 size;
        u32 pool;
    };
    // Each limit is tried on both sides: 16 still fits the first pool and 17 moves to the next.
    // Zero bytes take a 16-byte block, and from 257 on the heap serves, shown as 0.
    constexpr Case cases[] = {{0, 16},   {16, 16},   {17, 32}, {33, 64},
                              {65, 256}, {256, 256}, {257, 0}, {300, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(source_of(hold(c.size)), c.pool) << "size " << c.size;
    }
}

TEST_F(Pools, ExhaustedPoolsFallThroughToLargerPoolsThenTheHeap)
{
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(source_of(hold(10)), 16u);
    }
    EXPECT_EQ(source_of(hold(10)), 32u);
    // Starts at 1 because the check above already took one of the 32 blocks.
    for (int i = 1; i < 32; ++i) {
        hold(10);
    }
    EXPECT_EQ(source_of(hold(10)), 64u);
    // One 64-byte block is already taken, so 39 more use up the remaining 31 and then all 8 blocks
    // of 256.
    for (int i = 1; i < 32 + 8; ++i) {
        hold(10);
    }
    for (mem_partition_s *part : partitions()) {
        EXPECT_EQ(pool_partition_free_blocks(part), 0u);
    }
    EXPECT_EQ(source_of(hold(10)), 0u);
}

// The allocation-failure tool counts pooled and heap allocations as one
// sequence and fails the chosen one whichever serves it; a refused pooled
// block goes back to its pool (the fixture checks every block is free).
TEST_F(Pools, TheFailingMemoryToolFailsPooledAllocationsToo)
{
    using vexo_test::FailingMemory;
    FailingMemory::install();
    // first, refused, third and heap are allocations 1 to 4, so only the second fails.
    FailingMemory::fail_nth(2);
    void *first = Malloc(16);
    void *refused = Malloc(16);
    void *third = Calloc(1, 16);
    void *heap = Malloc(300);
    // Read before the tool is armed again, because fail_nth restarts the count: heap_ok is then
    // number 1 and heap_refused number 2.
    const u32 allocations = FailingMemory::allocations();
    const u32 failures = FailingMemory::failures();
    FailingMemory::fail_nth(2);
    void *heap_ok = Malloc(300);
    void *heap_refused = Malloc(300);
    FailingMemory::uninstall();
    FailingMemory::disarm();
    EXPECT_EQ(source_of(first), 16u);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(source_of(third), 16u);
    EXPECT_NE(heap, nullptr);
    EXPECT_EQ(source_of(heap), 0u);
    EXPECT_EQ(allocations, 4u);
    EXPECT_EQ(failures, 1u);
    EXPECT_NE(heap_ok, nullptr);
    EXPECT_EQ(heap_refused, nullptr);
    // Only the blocks that were granted are freed; these did not go through hold(), so TearDown
    // does not know them.
    for (void *p : {first, third, heap, heap_ok}) {
        Free(p);
    }
}

TEST_F(Pools, FreeReturnsToThePoolAndIgnoresADoubleFree)
{
    mem_partition_s *p16 = partitions()[0];
    void *p = Malloc(8);
    ASSERT_EQ(source_of(p), 16u);
    EXPECT_EQ(pool_partition_free_blocks(p16), 63u);
    Free(p);
    EXPECT_EQ(pool_partition_free_blocks(p16), 64u);
    // Every block is free: the pool refuses it and it never reaches the heap.
    EXPECT_EQ(FreeFromSysMemPool(p), OPRT_MEM_PARTITION_FULL);
    Free(p);
    EXPECT_EQ(pool_partition_free_blocks(p16), 64u);
    Free(nullptr);

    int on_stack = 0;
    // An address outside the partitions gets a different code from a block refused by a full pool.
    EXPECT_EQ(FreeFromSysMemPool(&on_stack), OPRT_MEM_PARTITION_NOT_FOUND);
}

// The partition functions on a pooled partition and Malloc/Free share one
// count: a block taken with MemBlockGet may be freed with Free, and putting
// it back once more is a double free.
TEST_F(Pools, PooledPartitionFunctionsShareTheCountWithFree)
{
    mem_partition_s *p16 = partitions()[0];
    // Starts at 1 so that the 0 checked below must have been written by the call.
    i32 err = 1;
    void *block = MemBlockGet(p16, &err);
    ASSERT_EQ(err, 0);
    void *p = Malloc(8);
    // One block came from MemBlockGet and one from Malloc: 64 - 2 = 62.
    EXPECT_EQ(pool_partition_free_blocks(p16), 62u);
    Free(block);
    Free(p);
    EXPECT_EQ(pool_partition_free_blocks(p16), 64u);
    EXPECT_EQ(MemBlockPut(p16, block), OPRT_MEM_PARTITION_FULL);
    EXPECT_EQ(FreeFromSysMemPool(p), OPRT_MEM_PARTITION_FULL);
    EXPECT_EQ(pool_partition_free_blocks(p16), 64u);
}

TEST_F(Pools, CallocGuardsTheProductAndZeroes)
{
    auto *p = static_cast<unsigned char *>(Malloc(32));
    ASSERT_EQ(source_of(p), 32u);
    // Dirties the block, so the zeroes found later must come from Calloc and not from fresh
    // memory.
    memset(p, 0xA5, 32);
    Free(p);
    auto *q = static_cast<unsigned char *>(Calloc(4, 8));
    held_.push_back(q);
    // The block freed last is handed out first, and 4 * 8 = 32 bytes asks the same pool again.
    EXPECT_EQ(q, p);  // the same block comes back, cleared
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(q[i], 0) << i;
    }
    // The product is 2^32, which wraps to 0 in 32 bits; unchecked, it would pass for a zero-byte
    // request and get a 16-byte block.
    EXPECT_EQ(Calloc(0x10000, 0x10000), nullptr);
    EXPECT_EQ(Calloc(-1, 8), nullptr);
    EXPECT_EQ(Calloc(8, -1), nullptr);
}

TEST_F(Pools, SetupTwiceAppendsEverySizeAgain)
{
    ASSERT_EQ(SysMemoryPoolSetup(), 0);
    // The second call keeps the existing manager and adds its four partitions to the four already
    // there. The single delete in TearDown removes them all.
    EXPECT_EQ(partitions().size(), 8u);
    EXPECT_EQ(pSysMemPoolMag.load()->cnt, 8u);
}

using vexo_test::capture_raw;
using vexo_test::g_raw;

TEST_F(Pools, InfoDumpListsEveryPartitionInOrder)
{
    ReleaseLogManage();
    ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, capture_raw), 0);
    g_raw.clear();
    // 40 bytes come from the 64-byte pool, so the partition at index 2 shows 31 of its 32 blocks
    // free.
    hold(40);
    std::vector<u32> free_counts;  // the manager's own entries use pool blocks too
    // Taken after the logger exists and before the dump, so the counts are those the dump will
    // print.
    for (mem_partition_s *part : partitions()) {
        free_counts.push_back(pool_partition_free_blocks(part));
    }
    EXPECT_EQ(free_counts[2], 31u);
    ShowSysMemPoolInfo();
    ReleaseLogManage();
    // The dump writes eight log entries per partition, so partition i starts at index i * 8.
    ASSERT_EQ(g_raw.size(), 4u * 8);
    const u32 sizes[] = {16, 32, 64, 256};
    const u32 counts[] = {64, 32, 32, 8};
    const std::vector<mem_partition_s *> parts = partitions();
    for (size_t i = 0; i < 4; ++i) {
        const std::string *g = &g_raw[i * 8];
        char begin[64];
        snprintf(begin, sizeof(begin), "begin:%p\r\n", parts[i]->begin);
        EXPECT_EQ(g[0], "mem partition index:" + std::to_string(i) + "\r\n");
        EXPECT_EQ(g[1], begin);
        EXPECT_EQ(g[4], "memBlkSize:" + std::to_string(sizes[i]) + "\r\n");
        EXPECT_EQ(g[5], "memNBlks:" + std::to_string(counts[i]) + "\r\n");
        EXPECT_EQ(g[6], "memNFree:" + std::to_string(free_counts[i]) + "\r\n");
        EXPECT_EQ(g[7], "******************\r\n");
    }
}

TEST(PoolPartition, ArgumentChecks)
{
    mem_partition_s *part = nullptr;
    // A partition needs at least two blocks, and the calls below show that a block must not be
    // smaller than a pointer.
    EXPECT_EQ(MemPartitionCreate(1, 16, &part), -2);
    EXPECT_EQ(MemPartitionCreate(4, 2, &part), -2);
    EXPECT_EQ(MemPartitionCreate(4, sizeof(void *) - 1, &part), -2);
    // 0x10000 blocks of 0x10000 bytes make 2^32, more than a 32-bit size can hold.
    EXPECT_EQ(MemPartitionCreate(0x10000, 0x10000, &part), -2);
    EXPECT_EQ(MemPartitionCreate(4, 16, nullptr), -2);  // pooled needs a manager
    EXPECT_EQ(MemPartitionDelete(nullptr), -2);
    i32 err = 0;
    EXPECT_EQ(MemBlockGet(nullptr, &err), nullptr);
    EXPECT_EQ(err, -2);
    EXPECT_EQ(MemBlockPut(nullptr, &err), -2);
    // No manager exists in this test, which gives -2 here and in the free below rather than "not
    // found".
    EXPECT_EQ(MallocFromSysMemPool(8, &err), nullptr);
    EXPECT_EQ(err, -2);
    EXPECT_EQ(FreeFromSysMemPool(&err), -2);
}

TEST(PoolPartition, PrivatePartitionHandsOutAlignedBlocks)
{
    // Creates the manager without pools; the partition made next belongs to the caller.
    ASSERT_EQ(SysMemoryPoolManageInit(), 0);
    mem_partition_s *part = nullptr;
    ASSERT_EQ(MemPartitionCreate(3, 24, &part), 0);
    ASSERT_NE(part, nullptr);
    // The requested 24 bytes are rounded up to the platform's strictest alignment; where that is
    // 16, the block size becomes 32.
    EXPECT_EQ(part->memBlkSize % alignof(std::max_align_t), 0u);
    EXPECT_GE(part->memBlkSize, 24u);
    EXPECT_TRUE(partitions().empty());  // not on the manager's list

    i32 err = 1;
    std::vector<void *> blocks;
    for (int i = 0; i < 3; ++i) {
        void *b = MemBlockGet(part, &err);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(std::max_align_t), 0u);
        blocks.push_back(b);
    }
    // Holds for a fresh partition only, since returned blocks are handed out again in the order of
    // their release, last one first.
    EXPECT_EQ(blocks[1], static_cast<char *>(blocks[0]) + part->memBlkSize);  // address order
    EXPECT_EQ(MemBlockGet(part, &err), nullptr);
    EXPECT_EQ(err, OPRT_MEM_PARTITION_EMPTY);
    for (void *b : blocks) {
        EXPECT_EQ(MemBlockPut(part, b), 0);
    }
    EXPECT_EQ(MemBlockPut(part, blocks[0]), OPRT_MEM_PARTITION_FULL);
    // The caller deletes this partition itself, because the manager does not list it.
    EXPECT_EQ(MemPartitionDelete(part), 0);
    SysMemoryPoolDelete();
}

TEST(PoolSetup, FailingRowRemovesEveryPool)
{
    ASSERT_EQ(SysMemoryPoolSetup(), 0);  // pools from before the call go too
    // Rows give block size, then count. The first is valid; the second asks for a single block and
    // is refused, after which the pool of the first row and the default ones are all gone.
    const mem_pool_tbl_s rows[] = {{16, 8}, {32, 1}};
    EXPECT_EQ(SysMemPoolSetupUserDef(rows, 2), -2);
    EXPECT_EQ(pSysMemPoolMag.load(), nullptr);
    void *p = Malloc(8);  // heap only now
    EXPECT_NE(p, nullptr);
    Free(p);

    // Zero rows is a success that leaves an empty manager, which still has to be deleted.
    EXPECT_EQ(SysMemPoolSetupUserDef(rows, 0), 0);  // just the manager
    EXPECT_NE(pSysMemPoolMag.load(), nullptr);
    EXPECT_TRUE(partitions().empty());
    SysMemoryPoolDelete();
}

TEST(PoolSetup, UserRowsAreRoundedForAlignment)
{
    // Neither size is a multiple of 16: where that is the strictest alignment, 8 becomes 16 and 40
    // becomes 48.
    const mem_pool_tbl_s rows[] = {{8, 4}, {40, 4}};
    ASSERT_EQ(SysMemPoolSetupUserDef(rows, 2), 0);
    const std::vector<mem_partition_s *> parts = partitions();
    ASSERT_EQ(parts.size(), 2u);
    for (mem_partition_s *part : parts) {
        EXPECT_EQ(part->memBlkSize % alignof(std::max_align_t), 0u);
        void *p = Malloc(part->memBlkSize);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
        Free(p);
    }
    SysMemoryPoolDelete();
}

TEST(PoolSetup, OutOfMemoryLeavesNothingBehind)
{
    // Lets 0, 1 and then 2 allocations succeed, so setup fails at three different points. Each
    // time it must return -3 and leave no manager behind for the next round.
    for (i32 succeed = 0; succeed < 3; ++succeed) {
        vexo_test::failing_heap_install(succeed);
        const i32 rc = SysMemoryPoolSetup();
        // The heap is restored before the checks, so they run with normal allocation.
        vexo_test::failing_heap_uninstall();
        EXPECT_EQ(rc, -3) << succeed;
        EXPECT_EQ(pSysMemPoolMag.load(), nullptr);
    }
    vexo_test::failing_heap_install(0);
    // 512 bytes exceed the largest default block and no manager exists, so the request goes to the
    // failing heap.
    EXPECT_EQ(Malloc(512), nullptr);  // logged, not fatal
    vexo_test::failing_heap_uninstall();
}

TEST(PoolConcurrency, ThreadsShareThePools)
{
    ASSERT_EQ(SysMemoryPoolSetup(), 0);
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop changes it while the thread runs.
        threads.emplace_back([t] {
            unsigned char *held[6] = {};
            u32 sizes[6] = {};
            // A block handed to two threads at once would lose this thread's pattern.
            auto release = [t](unsigned char *p, u32 size) {
                // Only the requested bytes were filled, so only those are compared, not the whole
                // block.
                for (u32 i = 0; i < size; ++i) {
                    ASSERT_EQ(p[i], static_cast<unsigned char>(t));
                }
                Free(p);
            };
            for (int r = 0; r < kRounds; ++r) {
                // A block stays in its slot for six rounds, so up to 48 are in use across the
                // threads at one time.
                const int slot = r % 6;
                // In the first six rounds the slot is null with size 0: no byte is compared and
                // Free ignores the pointer.
                release(held[slot], sizes[slot]);
                // Sizes run from 0 to 299, which reaches the four pools and the heap. With r = 10
                // and t = 1, 381 % 300 gives 81, a 256-byte block.
                sizes[slot] = static_cast<u32>((r * 37 + t * 11) % 300);
                held[slot] = static_cast<unsigned char *>(Malloc(sizes[slot]));
                ASSERT_NE(held[slot], nullptr);
                memset(held[slot], t, sizes[slot]);
            }
            for (int slot = 0; slot < 6; ++slot) {
                release(held[slot], sizes[slot]);
            }
        });
    }
    // The counts below are final only once the threads have returned their last blocks.
    for (std::thread &th : threads) {
        th.join();
    }
    for (mem_partition_s *part : partitions()) {
        EXPECT_EQ(pool_partition_free_blocks(part), part->memNBlks);
    }
    SysMemoryPoolDelete();
}

}  // namespace
