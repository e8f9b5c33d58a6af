// A system table whose tick the test advances, so clock and timer tests
// never sleep. Every other slot forwards to the Linux system table.
#pragma once

#include "vexo_types.h"

namespace vexo_test {

// Installs the fake system table (after vexo_os_intf_init, which it runs
// when needed) starting at the given tick.
void fake_clock_install(u64 start_tick_ms = 1000);
// Puts the Linux system table back.
void fake_clock_uninstall();
void fake_clock_advance(u64 ms);
void fake_clock_set(u64 tick_ms);
u64 fake_clock_now();
// How often the library read the tick on the calling thread.
u64 fake_clock_reads_here();

}  // namespace vexo_test
