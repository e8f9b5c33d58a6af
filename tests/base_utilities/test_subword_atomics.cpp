// Byte and half-word compare-and-swap with the top bit set, in every lane of
// a word: the value lands in its own lane and its neighbours keep theirs.
// A router's size build compiles this file as the library's code is
// compiled (MIPS16e), where such a swap is a call into the compiler's
// runtime rather than an instruction sequence.
#include <gtest/gtest.h>

#include <atomic>

#include "vexo_types.h"

namespace
{

template <typename T, int N>
struct alignas(4) Word {
    std::atomic<T> lane[N];
};

template <typename T>
class SubwordSwap : public ::testing::Test
{
};

using Widths = ::testing::Types<u8, u16>;
TYPED_TEST_SUITE(SubwordSwap, Widths);

TYPED_TEST(SubwordSwap, EveryLaneTakesTopBitValuesAndLeavesItsNeighbours)
{
    using T = TypeParam;
    constexpr int kLanes = 4 / sizeof(T);
    constexpr T kTop = static_cast<T>(T{1} << (8 * sizeof(T) - 1));
    const T neighbour = static_cast<T>(kTop | 0x5A);
    for (int i = 0; i < kLanes; ++i) {
        SCOPED_TRACE(i);
        Word<T, kLanes> w;
        for (auto &l : w.lane) {
            l.store(neighbour);
        }
        const T first = static_cast<T>(kTop | 0x01);
        w.lane[i].store(first);

        T expected = first;
        EXPECT_TRUE(w.lane[i].compare_exchange_strong(expected, static_cast<T>(kTop | 0x02)));
        expected = first;  // stale: refused, and told what is there
        EXPECT_FALSE(w.lane[i].compare_exchange_strong(expected, 0));
        EXPECT_EQ(expected, static_cast<T>(kTop | 0x02));
        EXPECT_EQ(w.lane[i].exchange(static_cast<T>(~T{0})), static_cast<T>(kTop | 0x02));
        EXPECT_EQ(w.lane[i].load(), static_cast<T>(~T{0}));
        for (int j = 0; j < kLanes; ++j) {
            if (j != i) {
                EXPECT_EQ(w.lane[j].load(), neighbour) << "lane " << j;
            }
        }
    }
}

}  // namespace
