// Timers on the platform's own clock, whose tick counts whole milliseconds:
// a timer started late in a millisecond must still wait its whole period,
// not fire up to a millisecond early at the tick that ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "uni_time_queue.h"
#include "wait_until.h"

namespace
{

using Clock = std::chrono::steady_clock;

struct Firing {
    std::atomic<bool> fired{false};
    Clock::time_point at;
};

void record(timer_id, void *arg)
{
    auto *firing = static_cast<Firing *>(arg);
    firing->at = Clock::now();
    firing->fired = true;
}

// Each start falls at some point within a millisecond; passes run about every
// millisecond, so a timer that counted from the start of its millisecond
// would be caught firing early in most of the rounds.
TEST(TimerClock, OnceTimersNeverFireBeforeTheirPeriodHasPassed)
{
    time_queue_s *q = nullptr;
    ASSERT_EQ(CreateTimerQueAndInit(&q), 0);
    constexpr int kRounds = 40;
    constexpr u32 kPeriodMs = 2;
    int early = 0;
    for (int round = 0; round < kRounds; ++round) {
        Firing firing;
        timer_id id = 0;
        ASSERT_EQ(AddTimerToQueue(q, kPeriodMs, record, &id, &firing), 0);
        const Clock::time_point started = Clock::now();
        ASSERT_EQ(StartTimerFromQueue(q, id, 0, TIMER_ONCE), 0);
        ASSERT_TRUE(vexo_test::wait_until([&] {
            DispatchTimerFromQuene(q);
            return firing.fired.load();
        }));
        if (firing.at - started < std::chrono::milliseconds(kPeriodMs)) {
            ++early;
        }
        ASSERT_EQ(DeleteTimerFromQueue(q, id), 0);
    }
    EXPECT_EQ(early, 0);
    EXPECT_EQ(ReleaseTimerQue(q), 0);
}

}  // namespace
