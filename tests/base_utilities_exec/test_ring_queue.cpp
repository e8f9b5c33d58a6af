// The ring queue: all-or-nothing groups, wrap-around, peeking, dropping,
// the size guard of its creation and a producer and a consumer at once.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <thread>
#include <vector>

#include "uni_queue.h"

namespace
{

constexpr u32 kUnit = 8;

// n units whose bytes all hold the unit's tag.
std::vector<u8> units(std::initializer_list<u8> tags)
{
    std::vector<u8> out;
    for (u8 tag : tags) {
        out.insert(out.end(), kUnit, tag);
    }
    return out;
}

// Each test gets a queue with room for four units of 8 bytes.
class RingQueue : public ::testing::Test
{
   protected:
    void SetUp() override { q_ = CreateQueueObj(4, kUnit); }
    void TearDown() override { ReleaseQueueObj(q_); }

    // Returns an empty vector when the queue refuses, so a refusal never compares equal to the
    // units a test expects.
    std::vector<u8> out(u32 n)
    {
        std::vector<u8> buf(n * kUnit, 0);
        return OutQueue(q_, buf.data(), n) == 1 ? buf : std::vector<u8>();
    }

    queue_obj_s *q_ = nullptr;
};

TEST_F(RingQueue, GroupsGoInWholeAndWrapAroundTheBuffer)
{
    ASSERT_NE(q_, nullptr);
    // Five units do not fit into four places, and the queue must not take the first four of them
    // either.
    EXPECT_EQ(InQueue(q_, units({1, 2, 3, 4, 5}).data(), 5), 0);
    EXPECT_EQ(GetCurQueNum(q_), 0);
    EXPECT_EQ(InQueue(q_, units({1, 2, 3}).data(), 3), 1);
    EXPECT_EQ(InQueue(q_, units({4}).data(), 1), 1);
    EXPECT_EQ(GetCurFreeQueNum(q_), 0);
    EXPECT_EQ(out(2), units({1, 2}));
    // Units 5 and 6 go into the room that 1 and 2 left, so the read of four that follows has to
    // continue past the buffer's end at its beginning.
    EXPECT_EQ(InQueue(q_, units({5, 6}).data(), 2), 1);
    EXPECT_EQ(out(4), units({3, 4, 5, 6}));
    EXPECT_EQ(GetCurQueNum(q_), 0);
    EXPECT_EQ(out(1), std::vector<u8>());
}

TEST_F(RingQueue, PeekingLeavesTheUnitsQueued)
{
    ASSERT_EQ(InQueue(q_, units({0xA, 0xB, 0xC}).data(), 3), 1);
    std::vector<u8> buf(2 * kUnit, 0);
    // Positions count from 1 at the oldest unit, so position 2 of A, B, C yields B and C.
    EXPECT_EQ(GetQueueMember(q_, 2, buf.data(), 2), 1);
    EXPECT_EQ(buf, units({0xB, 0xC}));
    EXPECT_EQ(GetCurQueNum(q_), 3);

    struct Case {
        u32 start;
        u32 n;
    };
    // With three units queued, {3, 2} reaches one past the last, and position 0 and count 0 are
    // both invalid. In the last two rows the sum of start and count wraps round to 1 in 32 bits,
    // so a plain test of that sum against the fill level would let them through.
    constexpr Case refused[] = {{3, 2}, {0, 1}, {1, 0}, {UINT32_MAX, 2}, {2, UINT32_MAX}};
    for (const Case &c : refused) {
        EXPECT_EQ(GetQueueMember(q_, c.start, buf.data(), c.n), 0) << c.start << " " << c.n;
    }
    EXPECT_EQ(GetQueueMember(q_, 1, nullptr, 1), 0);
}

TEST_F(RingQueue, DroppingAndClearing)
{
    ASSERT_EQ(InQueue(q_, units({1, 2, 3}).data(), 3), 1);
    // A drop larger than the fill level is refused whole instead of emptying the queue.
    EXPECT_EQ(DelQueueMember(q_, 4), 0);
    EXPECT_EQ(GetCurQueNum(q_), 3);
    // Units are dropped from the oldest end, which leaves unit 3.
    EXPECT_EQ(DelQueueMember(q_, 2), 1);
    EXPECT_EQ(out(1), units({3}));
    ASSERT_EQ(InQueue(q_, units({7, 8}).data(), 2), 1);
    EXPECT_EQ(ClearQueue(q_), 1);
    EXPECT_EQ(GetCurFreeQueNum(q_), 4);
    EXPECT_EQ(DelQueueMember(q_, 0), 0);
    EXPECT_EQ(ClearQueue(nullptr), 0);
    EXPECT_EQ(InQueue(nullptr, units({1}).data(), 1), 0);
}

TEST(RingQueueCreate, RefusesABufferSizeThatOverflows)
{
    // In 32 bits this product wraps to 0 and the next one to 4294967294. An unchecked size would
    // give a buffer far smaller than the queue believes it has.
    EXPECT_EQ(CreateQueueObj(0x10000, 0x10000), nullptr);
    EXPECT_EQ(CreateQueueObj(UINT32_MAX, 2), nullptr);
    ReleaseQueueObj(nullptr);
}

TEST(RingQueueRegister, RunsOverCallerStorageWithoutALock)
{
    // Room for three units of 4 bytes. The queue object and its storage both belong to the test,
    // so nothing is released at the end.
    u8 storage[3 * 4];
    queue_obj_s q;
    memset(&q, 0, sizeof(q));
    EXPECT_EQ(RegisterQueueObj(&q, nullptr, 3, 4), 0);
    EXPECT_EQ(RegisterQueueObj(nullptr, storage, 3, 4), 0);
    ASSERT_EQ(RegisterQueueObj(&q, storage, 3, 4), 1);
    const u8 in[] = {1, 1, 1, 1, 2, 2, 2, 2};
    EXPECT_EQ(InQueue(&q, in, 2), 1);
    EXPECT_EQ(GetCurFreeQueNum(&q), 1);
    u8 got[4] = {};
    EXPECT_EQ(OutQueue(&q, got, 1), 1);
    EXPECT_EQ(got[0], 1);
}

// A producer and a consumer on their own threads: every unit comes out
// once, in order, whatever the interleaving of their capacity tests.
TEST(RingQueueConcurrency, ProducerAndConsumerKeepFifoOrder)
{
    constexpr u32 kCount = 20000;
    queue_obj_s *q = CreateQueueObj(16, sizeof(u32));
    ASSERT_NE(q, nullptr);
    std::thread producer([q] {
        for (u32 i = 0; i < kCount;) {
            u32 pair[2] = {i, i + 1};
            // A refused pair leaves i where it is, so the same two numbers are offered again.
            // kCount is even, so the pairs end exactly on it.
            if (InQueue(q, reinterpret_cast<u8 *>(pair), 2) == 1) {
                i += 2;
            } else {
                std::this_thread::yield();
            }
        }
    });
    u32 expected = 0;
    bool in_order = true;
    while (expected < kCount) {
        u32 value = 0;
        if (OutQueue(q, reinterpret_cast<u8 *>(&value), 1) == 1) {
            // The result is collected instead of asserted, because a return from here would
            // destroy a thread that is still joinable and end the program.
            in_order = in_order && value == expected;
            ++expected;
        } else {
            std::this_thread::yield();
        }
    }
    // The producer must be finished with the queue before it is released.
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(GetCurQueNum(q), 0);
    ReleaseQueueObj(q);
}

}  // namespace
