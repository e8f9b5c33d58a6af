// Moving a test tick on so that the work it makes due is done before the
// test looks: each step is waited for on the system timer thread (a timer
// of the step's length has fired, and one more round after it) and on
// "cmmod" (a message posted behind the step's callbacks has run).
#pragma once

#include <functional>

#include "vexo_types.h"

namespace vexo_test
{

// Moves the tick on by ms in steps of at most step_ms, calling move_tick
// with each step's length. The system timer and "cmmod" must run.
void advance_timers(u64 ms, u64 step_ms, const std::function<void(u64)> &move_tick);

// Moves the fake tick (fake_clock.h) on by ms in one step, waited for as
// above. Timers due at the same moment fire in the order they were added, so
// a probe timer made before the library's own fires first; the step's probe
// is made anew each time and fires after them.
void advance_tick(u64 ms);

// Waits until "cmmod" has run everything posted before the call.
void settle_cmmod();

}  // namespace vexo_test
