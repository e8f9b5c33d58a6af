// A system table whose random draws the test scripts and whose sleeps are
// recorded instead of slept; ticks and every other slot are the Linux ones.
#pragma once

#include <initializer_list>
#include <vector>

#include "vexo_types.h"

namespace vexo_test
{

// Installs the table (after vexo_os_intf_init, which it runs when needed)
// with an empty script and no records.
void scripted_system_install();
// Puts the Linux system table back.
void scripted_system_uninstall();
// The next draws return these values in order; after them draws are random.
void script_random(std::initializer_list<u32> draws);
// The range of every draw so far.
std::vector<u32> random_ranges();
// The length of every sleep asked for so far.
std::vector<u32> recorded_sleeps();

}  // namespace vexo_test
