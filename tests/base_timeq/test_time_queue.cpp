// The generic timer queue, dispatched on the test's own thread: id
// allocation, once and cyclic expiry, triggering, deletion from callbacks,
// and a pass that ends even with a cyclic timer of period 0.
#include <gtest/gtest.h>

#include <vector>

#include "failing_memory.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "uni_time_queue.h"

namespace
{

std::vector<timer_id> g_fired;

void record(timer_id id, void *)
{
    g_fired.push_back(id);
}

class TimeQueue : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        g_fired.clear();
        ASSERT_EQ(CreateTimerQueAndInit(&q_), 0);
    }
    void TearDown() override { EXPECT_EQ(ReleaseTimerQue(q_), 0); }

    timer_id add(sys_timer_cb cb = record, void *arg = nullptr, u32 period = 0)
    {
        timer_id id = 0;
        EXPECT_EQ(AddTimerToQueue(q_, period, cb, &id, arg), 0);
        return id;
    }
    std::vector<timer_id> pass()
    {
        g_fired.clear();
        EXPECT_EQ(DispatchTimerFromQuene(q_), 0);
        return g_fired;
    }
    i32 count()
    {
        i32 n = -1;
        GetTimerNodeNum(q_, &n);
        return n;
    }

    time_queue_s *q_ = nullptr;
};

using Ids = std::vector<timer_id>;

TEST_F(TimeQueue, IdsFollowTheMostRecentTimer)
{
    EXPECT_EQ(GetIdleTimerIdRapid(q_), 1);
    EXPECT_EQ(add(), 1);
    EXPECT_EQ(add(), 2);
    EXPECT_EQ(add(), 3);
    EXPECT_EQ(DeleteTimerFromQueue(q_, 3), 0);
    EXPECT_EQ(GetIdleTimerIdRapid(q_), 3);
    EXPECT_EQ(add(), 3);
    EXPECT_EQ(DeleteTimerFromQueue(q_, 2), 0);
    EXPECT_EQ(add(), 4);
    EXPECT_EQ(count(), 3);
}

// After 65535 the ids do not run out: the lowest free id comes next, and
// every id stays unique.
TEST_F(TimeQueue, IdsContinueWithTheLowestFreeOneAfter65535)
{
    const timer_id low = add();
    timer_id prev = add();
    for (u32 i = 3; i <= 0xFFFF; ++i) {
        const timer_id id = add();
        ASSERT_EQ(id, i);
        ASSERT_EQ(DeleteTimerFromQueue(q_, prev), 0);
        prev = id;
    }
    ASSERT_EQ(prev, 0xFFFF);
    EXPECT_EQ(low, 1);
    EXPECT_EQ(GetIdleTimerIdRapid(q_), 2);
    EXPECT_EQ(add(), 2);
    EXPECT_EQ(add(), 3);
    EXPECT_EQ(DeleteTimerFromQueue(q_, 1), 0);
    // One more than the last added is free: taken before the lower 1.
    EXPECT_EQ(add(), 4);
    EXPECT_EQ(add(), 5);
    ASSERT_EQ(DeleteTimerFromQueue(q_, 5), 0);
    EXPECT_EQ(add(), 5);
    EXPECT_EQ(count(), 5);  // 65535, 2, 3, 4, 5
}

TEST_F(TimeQueue, AddFailsOnlyWhenEveryIdIsTaken)
{
    for (u32 i = 1; i <= 0xFFFF; ++i) {
        ASSERT_EQ(add(), i);
    }
    vexo_test::LogCapture log;
    timer_id id = 0;
    EXPECT_EQ(AddTimerToQueue(q_, 0, record, &id, nullptr), -2);
    EXPECT_EQ(log.count("timerID is 0."), 1);
    EXPECT_EQ(GetIdleTimerIdRapid(q_), 0);
    ASSERT_EQ(DeleteTimerFromQueue(q_, 40000), 0);
    EXPECT_EQ(add(), 40000);
}

// The add of id 256 needs memory beyond the first 255 timers' (a new part
// of the id index, the timer itself): whichever allocation fails, nothing is
// added and the queue goes on as before.
TEST_F(TimeQueue, AnAddWithoutMemoryAddsNothing)
{
    for (u32 i = 1; i <= 255; ++i) {
        ASSERT_EQ(add(), i);
    }
    vexo_test::FailingMemory::install();
    i32 rc = -1;
    timer_id id = 0;
    for (u32 nth = 1; nth <= 8 && rc != 0; ++nth) {
        vexo_test::FailingMemory::fail_nth(nth);
        rc = AddTimerToQueue(q_, 0, record, &id, nullptr);
        if (rc != 0) {
            EXPECT_EQ(rc, OPRT_MALLOC_FAILED);
            EXPECT_EQ(count(), 255);
            EXPECT_EQ(GetIdleTimerIdRapid(q_), 256);
        }
    }
    vexo_test::FailingMemory::uninstall();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(id, 256);
    ASSERT_EQ(StartTimerFromQueue(q_, id, 0, TIMER_ONCE), 0);
    EXPECT_EQ(pass(), Ids{id});
}

TEST_F(TimeQueue, OnceTimerFiresOnceAndStaysQueued)
{
    const timer_id id = add();
    ASSERT_EQ(StartTimerFromQueue(q_, id, 500, TIMER_ONCE), 0);
    EXPECT_EQ(IsThisTimerRun(q_, id), 1);
    vexo_test::fake_clock_advance(499);
    EXPECT_EQ(pass(), Ids());
    vexo_test::fake_clock_advance(1);
    EXPECT_EQ(pass(), Ids{id});
    EXPECT_EQ(IsThisTimerRun(q_, id), 0);
    vexo_test::fake_clock_advance(1000);
    EXPECT_EQ(pass(), Ids());
    EXPECT_EQ(count(), 1);
}

TEST_F(TimeQueue, CyclicTimerRearmsFromItsFiring)
{
    const timer_id id = add();
    ASSERT_EQ(StartTimerFromQueue(q_, id, 1500, TIMER_CYCLE), 0);
    vexo_test::fake_clock_advance(1500);
    EXPECT_EQ(pass(), Ids{id});
    vexo_test::fake_clock_advance(1499);
    EXPECT_EQ(pass(), Ids());
    vexo_test::fake_clock_advance(1);
    EXPECT_EQ(pass(), Ids{id});
    EXPECT_EQ(IsThisTimerRun(q_, id), 1);
}

// A pass that comes late delays one firing only: the next is due a period
// after the deadline, not after the late pass. Periods missed altogether
// are skipped, not made up in a burst.
TEST_F(TimeQueue, CyclicTimerKeepsItsCadenceByDeadlines)
{
    const timer_id id = add();
    ASSERT_EQ(StartTimerFromQueue(q_, id, 10, TIMER_CYCLE), 0);
    vexo_test::fake_clock_advance(13);  // deadline 10, pass at 13
    EXPECT_EQ(pass(), Ids{id});
    vexo_test::fake_clock_advance(7);  // deadline 20
    EXPECT_EQ(pass(), Ids{id});
    vexo_test::fake_clock_advance(9);
    EXPECT_EQ(pass(), Ids());
    vexo_test::fake_clock_advance(1);  // deadline 30
    EXPECT_EQ(pass(), Ids{id});

    vexo_test::fake_clock_advance(35);  // deadline 40 met at 65; 50 and 60 skipped
    EXPECT_EQ(pass(), Ids{id});
    EXPECT_EQ(pass(), Ids());
    vexo_test::fake_clock_advance(4);
    EXPECT_EQ(pass(), Ids());
    vexo_test::fake_clock_advance(1);  // deadline 70
    EXPECT_EQ(pass(), Ids{id});
}

TEST_F(TimeQueue, PeriodZeroKeepsTheStoredPeriod)
{
    timer_id id = 0;
    ASSERT_EQ(AddTimerToQueue(q_, 200, record, &id, nullptr), 0);
    ASSERT_EQ(StartTimerFromQueue(q_, id, 0, TIMER_ONCE), 0);
    vexo_test::fake_clock_advance(199);
    EXPECT_EQ(pass(), Ids());
    vexo_test::fake_clock_advance(1);
    EXPECT_EQ(pass(), Ids{id});

    // An add without a period is due at the next pass.
    const timer_id now = add();
    ASSERT_EQ(StartTimerFromQueue(q_, now, 0, TIMER_ONCE), 0);
    EXPECT_EQ(pass(), Ids{now});
}

// A cyclic timer with period 0 is due again the moment it is re-armed; it
// fires once per pass, the pass ends and every other timer keeps running.
TEST_F(TimeQueue, CyclicTimerOfPeriodZeroCannotHoldAPass)
{
    const timer_id spin = add();
    const timer_id other = add();
    ASSERT_EQ(StartTimerFromQueue(q_, spin, 0, TIMER_CYCLE), 0);
    ASSERT_EQ(StartTimerFromQueue(q_, other, 100, TIMER_CYCLE), 0);
    EXPECT_EQ(pass(), Ids{spin});
    vexo_test::fake_clock_advance(100);
    EXPECT_EQ(pass(), (Ids{spin, other}));
    EXPECT_EQ(pass(), Ids{spin});
}

TEST_F(TimeQueue, DueTimersFireInTheOrderOfAdding)
{
    const timer_id a = add();
    const timer_id b = add();
    const timer_id c = add();
    ASSERT_EQ(StartTimerFromQueue(q_, c, 10, TIMER_ONCE), 0);
    ASSERT_EQ(StartTimerFromQueue(q_, a, 30, TIMER_ONCE), 0);
    ASSERT_EQ(StartTimerFromQueue(q_, b, 20, TIMER_ONCE), 0);
    vexo_test::fake_clock_advance(30);
    EXPECT_EQ(pass(), (Ids{a, b, c}));
}

TEST_F(TimeQueue, TriggerFiresOnlyAnArmedTimer)
{
    const timer_id armed = add();
    const timer_id stopped = add();
    ASSERT_EQ(StartTimerFromQueue(q_, armed, 3600 * 1000, TIMER_ONCE), 0);
    ASSERT_EQ(StartTimerFromQueue(q_, stopped, 3600 * 1000, TIMER_ONCE), 0);
    ASSERT_EQ(StopTimerFromQueue(q_, stopped), 0);
    EXPECT_EQ(TriggerTimerFromQueue(q_, armed), 0);
    EXPECT_EQ(TriggerTimerFromQueue(q_, stopped), 0);
    EXPECT_EQ(pass(), Ids{armed});
    EXPECT_EQ(IsThisTimerRun(q_, stopped), 0);
}

struct Chain {
    time_queue_s *q;
    timer_id next;
};

void delete_self_start_next(timer_id id, void *arg)
{
    auto *chain = static_cast<Chain *>(arg);
    g_fired.push_back(id);
    DeleteTimerFromQueue(chain->q, id);
    StartTimerFromQueue(chain->q, chain->next, 0, TIMER_ONCE);
}

TEST_F(TimeQueue, ACallbackMayDeleteItselfAndStartAnother)
{
    Chain chain{q_, 0};
    const timer_id first = add(delete_self_start_next, &chain);
    chain.next = add();
    ASSERT_EQ(StartTimerFromQueue(q_, first, 10, TIMER_CYCLE), 0);
    vexo_test::fake_clock_advance(10);
    // The started one is due at once with the pass's own now.
    EXPECT_EQ(pass(), (Ids{first, chain.next}));
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(StartTimerFromQueue(q_, first, 10, TIMER_ONCE), OPRT_TIMER_ID_NOT_FOUND);
}

TEST_F(TimeQueue, ErrorCodes)
{
    timer_id id = 0;
    EXPECT_EQ(CreateTimerQueAndInit(nullptr), -2);
    EXPECT_EQ(AddTimerToQueue(nullptr, 0, record, &id, nullptr), -2);
    EXPECT_EQ(AddTimerToQueue(q_, 0, nullptr, &id, nullptr), -2);
    EXPECT_EQ(AddTimerToQueue(q_, 0, record, nullptr, nullptr), -2);
    EXPECT_EQ(StartTimerFromQueue(q_, 0, 10, TIMER_ONCE), -2);
    EXPECT_EQ(StartTimerFromQueue(q_, 9, 10, TIMER_ONCE), OPRT_TIMER_ID_NOT_FOUND);
    EXPECT_EQ(StopTimerFromQueue(q_, 9), OPRT_TIMER_ID_NOT_FOUND);
    EXPECT_EQ(TriggerTimerFromQueue(nullptr, 1), -2);
    EXPECT_EQ(DeleteTimerFromQueue(q_, 9), OPRT_TIMER_ID_NOT_FOUND);
    EXPECT_EQ(DispatchTimerFromQuene(nullptr), -2);
    EXPECT_EQ(GetTimerNodeNum(nullptr, nullptr), -2);
    EXPECT_EQ(IsThisTimerRun(nullptr, 1), 0);
    EXPECT_EQ(ReleaseTimerQue(nullptr), -2);
}

}  // namespace
