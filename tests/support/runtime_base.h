// Brings up what the runtime services stand on: the platform registry, the
// log manager (level 4, writing to the platform output), the memory pools
// and the clock, as the library's start-up does. Safe to call again.
#pragma once

namespace vexo_test
{

void start_runtime_base();

}  // namespace vexo_test
