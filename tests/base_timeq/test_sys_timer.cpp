// The system timer service: its thread and creation line, callbacks on
// "sys_timer", the sleep interval, and releases that never free the queue
// under a pass, also one asked for by a callback of that pass.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "fake_clock.h"
#include "log_capture.h"
#include "sys_timer_probe.h"
#include "thread_names.h"
#include "time_queue_internal.h"
#include "wait_until.h"

namespace
{

using timeq_test::Gate;
using timeq_test::PassCounter;

struct Shot {
    std::atomic<int> fired{0};
    std::string thread;
};

void shoot(timer_id, void *arg)
{
    auto *shot = static_cast<Shot *>(arg);
    shot->thread = vexo_test::current_thread_name();
    ++shot->fired;
}

bool sys_timer_threads_are(int n)
{
    return vexo_test::wait_until([n] { return vexo_test::count_threads_named("sys_timer") == n; });
}

TEST(SysTimer, CallsBeforeInitFailAndInitStartsOneNamedThread)
{
    if (system_timer_release() == 0) {
        ASSERT_TRUE(sys_timer_threads_are(0));
    }
    vexo_test::LogCapture log;
    timer_id id = 0;
    EXPECT_EQ(sys_add_timer(shoot, nullptr, &id), -1);
    EXPECT_EQ(sys_start_timer(1, 10, TIMER_ONCE), -1);
    EXPECT_EQ(sys_stop_timer(1), -1);
    EXPECT_EQ(sys_trigger_timer(1), -1);
    EXPECT_EQ(sys_delete_timer(1), -1);
    EXPECT_EQ(IsThisSysTimerRun(1), 0);
    EXPECT_EQ(sys_get_timer_num(), 0);
    EXPECT_EQ(system_timer_release(), -1);
    EXPECT_GE(log.count("system timer inited"), 7);

    ASSERT_EQ(system_timer_init(), 0);
    EXPECT_EQ(system_timer_init(), 0);
    EXPECT_TRUE(sys_timer_threads_are(1));
    EXPECT_FALSE(
        log.find_regex(
               R"(\] thread_create name:sys_timer,stackDepth:4096,totalstackDepth:\d+,priority:5\r\n$)")
            .empty());
    EXPECT_EQ(log.count("thread_create name:sys_timer"), 1);
}

TEST(SysTimer, OnceTimerFiresOnTheTimerThread)
{
    ASSERT_EQ(system_timer_init(), 0);
    PassCounter passes;
    Shot shot;
    timer_id id = 0;
    ASSERT_EQ(sys_add_timer(shoot, &shot, &id), 0);
    const i32 timers = sys_get_timer_num();
    ASSERT_EQ(sys_start_timer(id, 500, TIMER_ONCE), 0);
    EXPECT_EQ(IsThisSysTimerRun(id), 1);
    vexo_test::fake_clock_advance(499);
    ASSERT_TRUE(passes.wait_full_pass());
    EXPECT_EQ(shot.fired.load(), 0);
    vexo_test::fake_clock_advance(1);
    ASSERT_TRUE(vexo_test::wait_until([&] { return shot.fired.load() == 1; }));
    EXPECT_EQ(shot.thread, "sys_timer");
    EXPECT_EQ(IsThisSysTimerRun(id), 0);
    EXPECT_EQ(sys_get_timer_num(), timers);
    EXPECT_EQ(sys_delete_timer(id), 0);
}

TEST(SysTimer, FailuresAreLoggedWithTheirArguments)
{
    ASSERT_EQ(system_timer_init(), 0);
    vexo_test::LogCapture log;
    timer_id id = 0;
    ASSERT_EQ(sys_add_timer(shoot, nullptr, &id), 0);
    ASSERT_EQ(sys_delete_timer(id), 0);
    EXPECT_EQ(sys_start_timer(id, 20, TIMER_CYCLE), OPRT_TIMER_ID_NOT_FOUND);
    EXPECT_EQ(log.count("Start Timer Fail:" + std::to_string(id) + " 20 1 -1537"), 1);
    EXPECT_EQ(sys_start_timer(0, 20, TIMER_ONCE), -2);
    EXPECT_EQ(sys_stop_timer(id), OPRT_TIMER_ID_NOT_FOUND);
    EXPECT_EQ(log.count("Stop Timer Fail:" + std::to_string(id) + " -1537"), 1);
    EXPECT_EQ(sys_delete_timer(id), OPRT_TIMER_ID_NOT_FOUND);
    EXPECT_EQ(log.count("Delete Timer Fail:" + std::to_string(id) + " -1537"), 1);
    EXPECT_EQ(sys_add_timer(nullptr, nullptr, &id), -2);
    EXPECT_EQ(log.count("para null"), 1);
}

// The spinning timer fires once per pass; a once timer due meanwhile still
// fires, so the thread is not stuck in one pass.
TEST(SysTimer, CyclicTimerOfPeriodZeroLeavesOtherTimersRunning)
{
    ASSERT_EQ(system_timer_init(), 0);
    Shot spin;
    Shot once;
    timer_id spin_id = 0;
    timer_id once_id = 0;
    ASSERT_EQ(sys_add_timer(shoot, &spin, &spin_id), 0);
    ASSERT_EQ(sys_add_timer(shoot, &once, &once_id), 0);
    ASSERT_EQ(sys_start_timer(spin_id, 0, TIMER_CYCLE), 0);
    ASSERT_EQ(sys_start_timer(once_id, 100, TIMER_ONCE), 0);
    ASSERT_TRUE(vexo_test::wait_until([&] { return spin.fired.load() >= 3; }));
    vexo_test::fake_clock_advance(100);
    EXPECT_TRUE(vexo_test::wait_until([&] { return once.fired.load() == 1; }));
    EXPECT_EQ(sys_delete_timer(spin_id), 0);
    EXPECT_EQ(sys_delete_timer(once_id), 0);
}

TEST(SysTimer, SleepIntervalIsReadBeforeEveryPause)
{
    ASSERT_EQ(system_timer_init(), 0);
    EXPECT_EQ(system_timer_get_sleep_interval(), 10);
    EXPECT_EQ(system_timer_set_sleep_interval(40), 0);
    EXPECT_EQ(system_timer_get_sleep_interval(), 40);
    PassCounter passes;
    EXPECT_TRUE(passes.wait_full_pass());
    system_timer_set_sleep_interval(10);
}

struct ReleaseInCallback {
    std::atomic<int> result{1};
    Shot later;  // a timer of the same pass, after the releasing one
};

void release_service(timer_id, void *arg)
{
    static_cast<ReleaseInCallback *>(arg)->result = system_timer_release();
}

// The callback's pass goes on after the release over a queue that is still
// there; the thread then frees it and ends.
TEST(SysTimer, ReleaseFromACallbackEndsTheThreadAfterItsPass)
{
    ASSERT_EQ(system_timer_init(), 0);
    ReleaseInCallback probe;
    timer_id releaser = 0;
    timer_id later = 0;
    ASSERT_EQ(sys_add_timer(release_service, &probe, &releaser), 0);
    ASSERT_EQ(sys_add_timer(shoot, &probe.later, &later), 0);
    ASSERT_EQ(sys_start_timer(releaser, 10, TIMER_ONCE), 0);
    ASSERT_EQ(sys_start_timer(later, 10, TIMER_ONCE), 0);
    vexo_test::fake_clock_advance(10);
    ASSERT_TRUE(vexo_test::wait_until([&] { return probe.result.load() != 1; }));
    EXPECT_EQ(probe.result.load(), 0);
    EXPECT_TRUE(sys_timer_threads_are(0));
    EXPECT_EQ(probe.later.fired.load(), 1);
    EXPECT_EQ(IsThisSysTimerRun(later), 0);
    ASSERT_EQ(system_timer_init(), 0);
    EXPECT_TRUE(sys_timer_threads_are(1));
}

struct Held {
    Gate entered;
    Gate release;
    std::atomic<bool> done{false};
};

void held_callback(timer_id, void *arg)
{
    auto *held = static_cast<Held *>(arg);
    held->entered.open();
    held->release.pass();
    held->done = true;
}

// A release from another thread while a callback runs: the queue outlives
// the pass, and a new service can start beside the old thread.
TEST(SysTimer, ReleaseDuringACallbackLetsThePassFinish)
{
    ASSERT_EQ(system_timer_init(), 0);
    Held held;
    timer_id id = 0;
    ASSERT_EQ(sys_add_timer(held_callback, &held, &id), 0);
    ASSERT_EQ(sys_start_timer(id, 0, TIMER_ONCE), 0);
    held.entered.pass();
    EXPECT_EQ(system_timer_release(), 0);
    EXPECT_EQ(sys_get_timer_num(), 0);
    ASSERT_EQ(system_timer_init(), 0);
    EXPECT_EQ(sys_get_timer_num(), 0);
    held.release.open();
    EXPECT_TRUE(vexo_test::wait_until([&] { return held.done.load(); }));
    EXPECT_TRUE(sys_timer_threads_are(1));
}

// Deleting a timer whose callback runs returns once the callback has: what
// the callback uses may be freed then.
TEST(SysTimer, DeleteAndWaitReturnsAfterARunningCallback)
{
    ASSERT_EQ(system_timer_init(), 0);
    Held held;
    timer_id id = 0;
    ASSERT_EQ(sys_add_timer(held_callback, &held, &id), 0);
    const i32 timers = sys_get_timer_num();
    ASSERT_EQ(sys_start_timer(id, 0, TIMER_ONCE), 0);
    held.entered.pass();
    bool done_at_return = false;
    std::thread deleter([&] {
        vexo::sys_delete_timer_and_wait(id);
        done_at_return = held.done.load();
    });
    // The callback goes on only once the deletion has taken the timer.
    ASSERT_TRUE(vexo_test::wait_until([&] { return sys_get_timer_num() == timers - 1; }));
    held.release.open();
    deleter.join();
    EXPECT_TRUE(done_at_return);
}

}  // namespace
