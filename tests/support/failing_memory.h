// A memory table (kind 0) over the C heap that fails a chosen allocation,
// for out-of-memory paths, with a gate on the allocations the memory pools
// serve: the two count as one sequence, so the Nth allocation fails whether
// a pool or the heap serves it. Install it after start-up (a later
// vexo_os_intf_init puts the Linux table back).
#pragma once

#include "vexo_types.h"

namespace vexo_test {

class FailingMemory {
public:
    static void install();
    static void uninstall();
    // Counting from this call, allocation number nth (1 = the next one)
    // returns NULL; with and_after, every later one does too.
    static void fail_nth(u32 nth, bool and_after = false);
    // No allocation fails; the count starts again.
    static void disarm();
    // Allocations asked for since the last fail_nth or disarm.
    static u32 allocations();
    // Allocations refused since the last fail_nth or disarm.
    static u32 failures();
};

}  // namespace vexo_test
