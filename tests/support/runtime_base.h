// Brings up what the runtime services stand on, as the library's start-up
// does: the platform registry, then the base utilities (log manager at
// level 4, DNS cache without hooks, memory pools, clock). Safe to call again.
#pragma once

namespace vexo_test
{

void start_runtime_base();

}  // namespace vexo_test
