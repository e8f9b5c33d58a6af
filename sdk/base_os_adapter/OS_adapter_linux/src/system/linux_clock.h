// The monotonic clock behind the Linux port's tick, read finer than the
// tick for the library's own timers.
#pragma once

#include "vexo_types.h"

namespace vexo::port {

// The clock of vexo_os_adapt_get_systemtickcount in microseconds; that tick
// is this value divided by 1000, truncated.
u64 monotonic_us();

// True while the registered system table's tick is this port's own, so that
// monotonic_us() and the uptime of the tick are one clock.
bool tick_is_monotonic();

}  // namespace vexo::port
