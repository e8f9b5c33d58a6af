// The 64-bit value threads read whole: the halves a load returns are the
// halves of one store, also in the form a 32-bit machine gets (two halves
// under a sequence count), tested here on any machine.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "atomic_wide.h"

namespace
{

template <typename T>
class AtomicWide : public ::testing::Test
{
};

using Forms = ::testing::Types<vexo::AtomicU64Of<true>, vexo::AtomicU64Of<false>>;
TYPED_TEST_SUITE(AtomicWide, Forms);

constexpr u64 both_halves(u32 x)
{
    return (u64{x} << 32) | x;
}

TYPED_TEST(AtomicWide, StoresAndLoadsTheWholeValue)
{
    TypeParam v{0x0123456789ABCDEFull};
    EXPECT_EQ(v.load(), 0x0123456789ABCDEFull);
    v = 0xFFFFFFFF00000001ull;
    EXPECT_EQ(v.load(std::memory_order_acquire), 0xFFFFFFFF00000001ull);
    v.store(0, std::memory_order_release);
    EXPECT_EQ(v.load(), 0u);
}

TYPED_TEST(AtomicWide, ConcurrentLoadsNeverSeeHalvesOfTwoStores)
{
    TypeParam v{both_halves(0)};
    std::atomic<bool> done{false};
    std::atomic<u32> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done.load(std::memory_order_acquire)) {
                const u64 x = v.load(std::memory_order_acquire);
                if (static_cast<u32>(x >> 32) != static_cast<u32>(x)) {
                    torn.fetch_add(1);
                }
            }
        });
    }
    // Two writers, whose stores take turns.
    std::thread other([&] {
        for (u32 i = 1; i < 20000; ++i) {
            v.store(both_halves(~i), std::memory_order_release);
        }
    });
    for (u32 i = 1; i < 20000; ++i) {
        v.store(both_halves(i * 0x9E3779B9u), std::memory_order_release);
    }
    other.join();
    done.store(true, std::memory_order_release);
    for (auto &t : readers) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0u);
}

}  // namespace
