// A memory table whose allocations fail on demand, for the out-of-memory
// paths; allocations the memory pools serve count and fail alike (see
// failing_memory.h). Every other allocation goes to the C library's heap.
#pragma once

#include "vexo_types.h"

namespace vexo_test
{

// Installs the table: the next `succeed` allocations work, every later one
// fails (a negative count never fails).
void failing_heap_install(i32 succeed);
// Puts the Linux memory table back.
void failing_heap_uninstall();

}  // namespace vexo_test
