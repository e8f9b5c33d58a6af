// Seams of the health monitor for the tests.
#pragma once

#include "vexo_types.h"

namespace vexo::devos
{
// Steps of 10 s the monitor thread has finished.
u32 health_steps();
u32 health_status();
u32 health_reason();
// Status 1, no reason, clear rules, the countdowns as after the first step.
void health_reset_for_test();
}  // namespace vexo::devos
