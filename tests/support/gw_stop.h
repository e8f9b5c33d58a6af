// Returns a started gateway to "not started" within one test process: what
// its start registered on "cmmod" is released, so the next start registers
// anew. Only for a record that a start filled (before any start its message
// ids read 0, a slot that belongs to someone else).
#pragma once

namespace vexo_test
{

void stop_started_gateway();

}  // namespace vexo_test
