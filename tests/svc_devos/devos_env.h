// What the device-service suites share: the runtime on the test tick, a
// system table whose reset reason, free heap, reset and CPU low-power switch
// the test controls or watches,
// and a step of the tick that returns once the timers due have run.
#pragma once

#include <atomic>

#include "vexo_types.h"

namespace devos_env
{

extern std::atomic<i32> rst_reason;
extern std::atomic<i32> heap_size;
extern std::atomic<int> resets;
// The CPU low-power switch as the system table saw it: +1 for every switch
// off, -1 for every switch on (the Wi-Fi layer passes only the first hold
// and the last release). CPU low power is enabled by start().
extern std::atomic<int> cpu_lp_holds;

// Once per process.
void start();
// Advances the tick by ms; returns once the system timers due have run.
void advance(u64 ms);

}  // namespace devos_env
