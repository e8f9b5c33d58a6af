// The count-down face of FailingMemory.
#include "failing_heap.h"

#include "failing_memory.h"

namespace vexo_test
{

void failing_heap_install(i32 succeed)
{
    if (succeed < 0) {
        FailingMemory::disarm();
    } else {
        // Allocations are numbered from 1, so with succeed 2 the first two work and the third and
        // later ones fail.
        FailingMemory::fail_nth(static_cast<u32>(succeed) + 1, true);
    }
    FailingMemory::install();
}

void failing_heap_uninstall()
{
    FailingMemory::uninstall();
    FailingMemory::disarm();
}

}  // namespace vexo_test
