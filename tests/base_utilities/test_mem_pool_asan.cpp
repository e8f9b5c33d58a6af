// Under AddressSanitizer the pools hide nothing: writing past the size asked
// for, or touching a block after its release, is reported as it is for the
// heap.
#include <gtest/gtest.h>

#include "mem_pool.h"
#include "pool_partitions.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with this macro, while Clang answers through __has_feature. The
// second test is nested because a preprocessor without __has_feature could not parse it on the
// same line.
#define VEXO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXO_TEST_ASAN 1
#endif
#endif

namespace
{

#if defined(VEXO_TEST_ASAN)

bool pooled(const void *p)
{
    for (mem_partition_s *part : vexo_test::partitions()) {
        if (part->begin <= p && p <= part->end) {
            return true;
        }
    }
    return false;
}

class PoolPoison : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        // The threadsafe style runs the test again in a fresh process up to the death statement,
        // so the faulting access never happens in the parent.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_EQ(SysMemoryPoolSetup(), 0);
    }
    void TearDown() override { SysMemoryPoolDelete(); }
};

TEST_F(PoolPoison, WritePastTheSizeAskedForIsReported)
{
    auto *p = static_cast<volatile char *>(Malloc(20));
    ASSERT_TRUE(pooled(const_cast<char *>(p)));
    p[19] = 1;
    // ASan tracks memory in 8-byte granules: 20 bytes fill two and half of a third, so byte 23 is
    // caught although it shares a granule with byte 19.
    EXPECT_DEATH(p[23] = 1, "use-after-poison");
    Free(const_cast<char *>(p));
}

TEST_F(PoolPoison, UseAfterReleaseIsReported)
{
    for (u32 size : {8u, 48u, 200u}) {
        SCOPED_TRACE(size);
        auto *p = static_cast<volatile char *>(Malloc(size));
        ASSERT_TRUE(pooled(const_cast<char *>(p)));
        p[0] = 1;
        Free(const_cast<char *>(p));
        EXPECT_DEATH((void)p[size - 1], "use-after-poison");
    }
}

TEST_F(PoolPoison, BlocksOfAPrivatePartitionOpenWholeWhileInUse)
{
    mem_partition_s *part = nullptr;
    ASSERT_EQ(MemPartitionCreate(4, 32, &part), 0);
    i32 err = 0;
    auto *b = static_cast<volatile char *>(MemBlockGet(part, &err));
    ASSERT_NE(b, nullptr);
    b[31] = 1;
    ASSERT_EQ(MemBlockPut(part, const_cast<char *>(b)), 0);
    // This block was opened for its full 32 bytes above, so the report can come only from its
    // return to the partition.
    EXPECT_DEATH(b[4] = 1, "use-after-poison");
    EXPECT_EQ(MemPartitionDelete(part), 0);
}

#else

TEST(PoolPoison, OnlyUnderAddressSanitizer)
{
    GTEST_SKIP() << "a build without AddressSanitizer";
}

#endif

}  // namespace
