// Releasing and re-initialising the system timer service while other threads
// use it: no call may reach a queue that a release has freed (the sanitizers
// see such a use), and every call answers with a result of its own contract.
#include <gtest/gtest.h>

#include <atomic>

#include "concurrency_helpers.h"
#include "sys_timer.h"
#include "uni_log.h"

namespace
{

void ignore(timer_id, void *) {}

// Results a call may give while the service comes and goes: done, not
// initialised, or the id belongs to a timer of an earlier service.
bool allowed(i32 rc)
{
    return rc == OPRT_OK || rc == OPRT_COM_ERROR || rc == OPRT_TIMER_ID_NOT_FOUND;
}

struct Churn {
    std::atomic<bool> stop{false};
    std::atomic<u64> ops{0};
    std::atomic<int> round{0};
    std::atomic<int> unexpected{0};

    void note(i32 rc)
    {
        if (!allowed(rc)) {
            ++unexpected;
        }
    }

    void run()
    {
        while (!stop.load()) {
            timer_id id = 0;
            const i32 added = sys_add_timer(ignore, nullptr, &id);
            note(added);
            if (added == OPRT_COM_ERROR) {
                // Released: wait for the next service rather than spin.
                const int released_in = round.load();
                vexo_test::wait_until([&] { return round.load() != released_in || stop.load(); });
            } else if (added == OPRT_OK) {
                note(sys_start_timer(id, 0, TIMER_ONCE));
                const i32 armed = IsThisSysTimerRun(id);
                if (armed != 0 && armed != 1) {
                    ++unexpected;
                }
                if (sys_get_timer_num() < 0) {
                    ++unexpected;
                }
                note(sys_delete_timer(id));
            }
            ++ops;
        }
    }
};

TEST(SysTimerLifecycle, ReleaseAndInitRacingCallersNeverFreeTheirQueue)
{
    ASSERT_EQ(system_timer_init(), 0);
    // The thread manager's progress lines of 300 thread ends say nothing here.
    u32 level = LOG_LEVEL_DEBUG;
    GetLogManageAttr(&level);
    SetLogManageAttr(LOG_LEVEL_NOTICE);
    Churn churn;
    std::atomic<int> rounds_failed{0};
    vexo_test::run_threads(5, [&](int index) {
        if (index > 0) {
            churn.run();
            return;
        }
        for (int round = 0; round < 300; ++round) {
            // Every round overlaps some calls of the other threads.
            const u64 seen = churn.ops.load();
            if (!vexo_test::wait_until([&] { return churn.ops.load() >= seen + 4; }) ||
                system_timer_release() != 0 || system_timer_init() != 0) {
                ++rounds_failed;
                break;
            }
            ++churn.round;
        }
        churn.stop = true;
    });
    SetLogManageAttr(static_cast<i32>(level));
    EXPECT_EQ(rounds_failed.load(), 0);
    EXPECT_EQ(churn.unexpected.load(), 0);
    EXPECT_GE(sys_get_timer_num(), 0);
}

}  // namespace
