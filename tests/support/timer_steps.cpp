#include "timer_steps.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fake_clock.h"
#include "sys_timer.h"
#include "uni_module.h"
#include "wait_until.h"

namespace vexo_test
{

namespace
{

std::atomic<unsigned> g_marks{0};

void probe(msg_entry_s *)
{
    ++g_marks;
}

// One timer of ms on the system timer, waited for until it fired.
void one_timer(u64 ms, const std::function<void(u64)> &move_tick)
{
    static std::atomic<bool> fired{false};
    fired = false;
    timer_id id = 0;
    ASSERT_EQ(sys_add_timer([](timer_id, void *) { fired = true; }, nullptr, &id), 0);
    ASSERT_EQ(sys_start_timer(id, static_cast<u32>(ms), TIMER_ONCE), 0);
    if (ms > 0) {
        move_tick(ms);
    }
    ASSERT_TRUE(wait_until([] { return fired.load(); }, 30000));
    sys_delete_timer(id);
}

}  // namespace

void settle_cmmod()
{
    // The module's first message callback may get id 0: a flag, not the
    // id, tells whether the probe is registered.
    static msg_id probe_id = 0;
    static const bool registered = cmmod_reg_msgcb(probe, &probe_id) == 0;
    ASSERT_TRUE(registered);
    const unsigned want = g_marks.load() + 1;
    ASSERT_EQ(cmmod_post_msg(probe_id, nullptr, 0), 0);
    ASSERT_TRUE(wait_until([want] { return g_marks.load() >= want; }, 30000));
}

void advance_timers(u64 ms, u64 step_ms, const std::function<void(u64)> &move_tick)
{
    while (ms > 0) {
        const u64 step = ms < step_ms ? ms : step_ms;
        ms -= step;
        one_timer(step, move_tick);
        // One more round for a callback after the probe in that round.
        one_timer(0, move_tick);
        settle_cmmod();
    }
}

void advance_tick(u64 ms)
{
    advance_timers(ms, ms, fake_clock_advance);
}

}  // namespace vexo_test
