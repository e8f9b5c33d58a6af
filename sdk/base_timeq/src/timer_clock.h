// The clock of the timer queues: microseconds on the uptime clock.
#pragma once

#include "vexo_types.h"

namespace vexo
{

// Where the platform's tick is the Linux port's whole milliseconds of the
// monotonic clock, the same clock read in microseconds: a timer started late
// in a millisecond then counts its period from that moment rather than from
// the start of the millisecond, and never fires before its time. Any other
// tick (a test's, say) is taken at its own resolution, through the uptime.
u64 timer_clock_us();

}  // namespace vexo
