// What the device-service suites share: the runtime on the test tick, a
// system table whose reset reason, free heap and reset the test controls,
// and a step of the tick that returns once the timers due have run.
#pragma once

#include <atomic>

#include "vexo_types.h"

namespace devos_env
{

extern std::atomic<i32> rst_reason;
extern std::atomic<i32> heap_size;
extern std::atomic<int> resets;

// Once per process.
void start();
// Advances the tick by ms; returns once the system timers due have run.
void advance(u64 ms);

}  // namespace devos_env
