// The pools' per-thread block caches: blocks freed on other threads, blocks
// a thread still holds when it ends, blocks a live thread holds when the
// partitions they came from go away, free counts that include live threads'
// caches, and double frees of blocks handed from thread to thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gate.h"
#include "mem_pool.h"
#include "mem_pool_internal.h"
#include "pool_partitions.h"
#include "uni_log.h"

namespace
{

using vexo_test::partitions;

bool in_pool(const void *p)
{
    return vexo_test::source_of(p) != 0;
}

void expect_all_free()
{
    for (mem_partition_s *part : partitions()) {
        EXPECT_EQ(pool_partition_free_blocks(part), part->memNBlks) << "block size " << part->memBlkSize;
    }
}

// Every pool block can be handed out again once the threads that freed them
// have ended: the blocks they kept went back to their partitions.
TEST(PoolThreadCaches, BlocksFreedOnOtherThreadsComeBackWhenTheyEnd)
{
    ASSERT_EQ(SysMemoryPoolSetup(), 0);
    constexpr int kThreads = 8;
    std::vector<void *> blocks;
    for (int i = 0; i < 64; ++i) {
        blocks.push_back(Malloc(16));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&blocks, t] {
            for (size_t i = t; i < blocks.size(); i += kThreads) {
                Free(blocks[i]);
            }
            // Allocating and freeing again keeps some in this thread's cache.
            for (int r = 0; r < 100; ++r) {
                void *p = Malloc(10);
                ASSERT_TRUE(in_pool(p));
                Free(p);
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    expect_all_free();
    std::vector<void *> again;
    for (int i = 0; i < 64 + 32 + 32 + 8; ++i) {
        again.push_back(Malloc(16));
        EXPECT_TRUE(in_pool(again.back())) << i;
    }
    for (mem_partition_s *part : partitions()) {
        EXPECT_EQ(pool_partition_free_blocks(part), 0u);
    }
    for (void *p : again) {
        Free(p);
    }
    expect_all_free();
    SysMemoryPoolDelete();
}

// A live thread keeps blocks of partitions that are deleted meanwhile
// (while it allocates nothing). It must never hand one of them out again,
// not even once new partitions take their place, and the blocks it kept of
// a partition that stays go back to that partition.
TEST(PoolThreadCaches, DeletedPartitionsLeaveNoBlockInALiveThread)
{
    const mem_pool_tbl_s rows[] = {{16, 64}, {48, 64}};
    ASSERT_EQ(SysMemPoolSetupUserDef(rows, 2), 0);
    vexo_test::Gate cached;
    vexo_test::Gate replaced;
    vexo_test::Gate checked;
    vexo_test::Gate reset;
    auto alloc_free = [](u32 size) {
        void *p = Malloc(size);
        EXPECT_TRUE(in_pool(p)) << size;
        Free(p);
    };
    std::thread holder([&] {
        for (u32 size : {8u, 40u}) {
            void *p[4];
            for (void *&q : p) {
                q = Malloc(size);
            }
            for (void *q : p) {
                Free(q);
            }
        }
        cached.open();
        replaced.pass();
        alloc_free(40);
        alloc_free(8);
        checked.open();
        reset.pass();
        alloc_free(8);
    });
    cached.pass();
    ASSERT_EQ(MemPartitionDelete(partitions()[1]), 0);
    ASSERT_EQ(MemPartitionCreate(64, 48, nullptr), 0);  // takes the deleted one's place
    std::vector<void *> all;
    for (int i = 0; i < 64; ++i) {
        all.push_back(Malloc(8));
        EXPECT_TRUE(in_pool(all.back())) << i;
    }
    for (void *p : all) {
        Free(p);
    }
    replaced.open();
    checked.pass();
    SysMemoryPoolDelete();
    ASSERT_EQ(SysMemPoolSetupUserDef(rows, 2), 0);
    reset.open();
    holder.join();
    expect_all_free();
    SysMemoryPoolDelete();
}

// Double frees raced from several threads: each block is taken back once.
TEST(PoolThreadCaches, RacingDoubleFreesCountOnce)
{
    const mem_pool_tbl_s rows[] = {{16, 8}};
    ASSERT_EQ(SysMemPoolSetupUserDef(rows, 1), 0);
    void *p = Malloc(8);
    ASSERT_TRUE(in_pool(p));
    vexo_test::Gate go;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            go.pass();
            if (FreeFromSysMemPool(p) == OPRT_MEM_PARTITION_FULL) {
                ++refused;
            }
        });
    }
    for (int t = 0; t < 8; ++t) {
        go.open();
    }
    for (std::thread &th : threads) {
        th.join();
    }
    EXPECT_EQ(refused.load(), 7);
    expect_all_free();
    SysMemoryPoolDelete();
}

using vexo_test::capture_raw;
using vexo_test::g_raw;

// A live thread keeps free blocks in its cache and holds one block: the
// free count, read directly and in the info dump, counts the cached blocks
// as free and the held one as not.
TEST(PoolThreadCaches, FreeCountsIncludeALiveThreadsCache)
{
    const mem_pool_tbl_s rows[] = {{16, 64}};
    ASSERT_EQ(SysMemPoolSetupUserDef(rows, 1), 0);
    vexo_test::Gate holding;
    vexo_test::Gate done;
    std::thread holder([&] {
        void *p[4];
        for (void *&q : p) {
            q = Malloc(8);
            EXPECT_TRUE(in_pool(q));
        }
        for (int i = 1; i < 4; ++i) {
            Free(p[i]);
        }
        holding.open();
        done.pass();
        Free(p[0]);
    });
    holding.pass();
    mem_partition_s *part = partitions()[0];
    EXPECT_LT(part->memNFree, 63u);  // some are in the holder's cache
    EXPECT_EQ(pool_partition_free_blocks(part), 63u);
    ReleaseLogManage();
    ASSERT_EQ(CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, capture_raw), 0);
    const u32 free_now = pool_partition_free_blocks(part);  // the log's entries take blocks too
    g_raw.clear();
    ShowSysMemPoolInfo();
    ReleaseLogManage();
    ASSERT_EQ(g_raw.size(), 8u);
    EXPECT_EQ(g_raw[6], "memNFree:" + std::to_string(free_now) + "\r\n");
    EXPECT_GT(free_now, part->memNFree);
    done.open();
    holder.join();
    expect_all_free();
    SysMemoryPoolDelete();
}

// A block allocated on one thread and freed on another leaves the first
// thread's credit for it behind; freeing the block there once more, while
// every block is free, is still a double free.
TEST(PoolThreadCaches, BlockFreedAgainByTheThreadThatTookItIsRefused)
{
    const mem_pool_tbl_s rows[] = {{16, 64}};
    ASSERT_EQ(SysMemPoolSetupUserDef(rows, 1), 0);
    vexo_test::Gate taken;
    vexo_test::Gate freed;
    void *block = nullptr;
    i32 again = 0;
    std::thread owner([&] {
        block = Malloc(8);
        taken.open();
        freed.pass();
        again = FreeFromSysMemPool(block);
    });
    taken.pass();
    ASSERT_TRUE(in_pool(block));
    EXPECT_EQ(FreeFromSysMemPool(block), OPRT_OK);
    EXPECT_EQ(FreeFromSysMemPool(block), OPRT_MEM_PARTITION_FULL);
    freed.open();
    owner.join();
    EXPECT_EQ(again, OPRT_MEM_PARTITION_FULL);
    expect_all_free();
    SysMemoryPoolDelete();
}

// One thread allocates, another frees what it is handed: every free is
// taken, nothing is lost, and the partitions end full again.
TEST(PoolThreadCaches, BlocksHandedToAnotherThreadAreAllTakenBack)
{
    const mem_pool_tbl_s rows[] = {{16, 64}, {64, 16}};
    ASSERT_EQ(SysMemPoolSetupUserDef(rows, 2), 0);
    constexpr int kBlocks = 5000;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<void *> handed;
    bool finished = false;
    std::atomic<int> refused{0};
    std::thread consumer([&] {
        for (;;) {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return finished || !handed.empty(); });
            if (handed.empty()) {
                return;
            }
            void *p = handed.front();
            handed.pop_front();
            guard.unlock();
            changed.notify_all();
            if (FreeFromSysMemPool(p) != OPRT_OK) {
                ++refused;
            }
        }
    });
    for (int i = 0; i < kBlocks; ++i) {
        void *p = Malloc(i % 3 == 0 ? 40 : 8);
        ASSERT_TRUE(in_pool(p)) << i;
        std::unique_lock<std::mutex> guard(lock);
        handed.push_back(p);
        changed.notify_all();
        // Fewer in flight than the smaller partition has blocks.
        changed.wait(guard, [&] { return handed.size() < 8; });
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        finished = true;
    }
    changed.notify_all();
    consumer.join();
    EXPECT_EQ(refused.load(), 0);
    expect_all_free();
    SysMemoryPoolDelete();
}

}  // namespace
