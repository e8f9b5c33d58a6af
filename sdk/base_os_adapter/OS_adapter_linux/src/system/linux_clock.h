// The monotonic clock behind the Linux port's tick, read finer than the
// tick for the library's own timers.
#pragma once

#include <time.h>

#include "vexo_types.h"

namespace vexo::port {

// The clock of vexo_os_adapt_get_systemtickcount in microseconds; that tick
// is this value divided by 1000, truncated.
u64 monotonic_us();

// True while the registered system table's tick is this port's own, so that
// monotonic_us() and the uptime of the tick are one clock.
bool tick_is_monotonic();

// The instant ms milliseconds from now on CLOCK_MONOTONIC: the end of a wait
// that a signal may interrupt and that resumes towards the same end.
timespec monotonic_deadline(u32 ms);

// Microseconds from now until deadline; 0 once it has passed.
u64 us_until(const timespec &deadline);

}  // namespace vexo::port
