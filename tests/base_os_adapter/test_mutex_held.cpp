// The debug builds' record of the mutexes a thread holds, on which the
// "lock held" checks of the shared structs rest.
#include <gtest/gtest.h>

#include <thread>

#include "platform_tables.h"
#include "vexo_guard.h"
#include "vexo_hal.h"

namespace {

#ifndef NDEBUG

// Two mutexes, because the record must tell one handle from another and not merely count locks.
// With NDEBUG defined none of these tests is built.
class MutexHeld : public ::testing::Test {
protected:
    void SetUp() override
    {
        vexo_test::ensure_platform();
        ASSERT_EQ(vexo_hal_mutex_create_init(&a_), 0);
        ASSERT_EQ(vexo_hal_mutex_create_init(&b_), 0);
    }
    void TearDown() override
    {
        vexo_hal_mutex_release(a_);
        vexo_hal_mutex_release(b_);
    }
    mutex_handle a_ = nullptr;
    mutex_handle b_ = nullptr;
};

TEST_F(MutexHeld, HeldOnlyBetweenLockAndUnlock)
{
    EXPECT_FALSE(vexo::mutex_held(a_));
    {
        vexo::MutexGuard ga(a_);
        EXPECT_TRUE(vexo::mutex_held(a_));
        EXPECT_FALSE(vexo::mutex_held(b_));
        {
            vexo::MutexGuard gb(b_);
            EXPECT_TRUE(vexo::mutex_held(a_));
            EXPECT_TRUE(vexo::mutex_held(b_));
        }
        // Releasing the inner lock must remove only its own entry and leave the outer one.
        EXPECT_TRUE(vexo::mutex_held(a_));
        EXPECT_FALSE(vexo::mutex_held(b_));
    }
    EXPECT_FALSE(vexo::mutex_held(a_));
}

TEST_F(MutexHeld, AnotherThreadsLockIsNotHeld)
{
    vexo::MutexGuard ga(a_);
    // Starts as true, so the expected false can only have been written by the other thread. That
    // thread only asks and must not lock, since ga keeps the mutex until after the join.
    bool seen_held = true;
    std::thread t([&] { seen_held = vexo::mutex_held(a_); });
    t.join();
    EXPECT_FALSE(seen_held);
    EXPECT_TRUE(vexo::mutex_held(a_));
}

TEST_F(MutexHeld, AssertPassesUnderTheLockAndForNoLock)
{
    vexo::assert_held(nullptr);  // a handle without a lock is never shared
    vexo::MutexGuard ga(a_);
    vexo::assert_held(a_);
}

TEST_F(MutexHeld, AssertStopsAWriteWithoutTheLock)
{
    // Runs the death test in a freshly started process instead of a bare fork, which is unsafe
    // once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern asks for this file's name, so the message must name the caller's place and not
    // the helper's.
    EXPECT_DEATH(vexo::assert_held(a_), "test_mutex_held.cpp:[0-9]+: mutex .* is not held by this thread");
}

#endif

}  // namespace
