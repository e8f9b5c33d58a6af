// A thread table that forwards to the Linux one but refuses chosen thread
// creations, for the paths where the platform cannot start a thread.
#pragma once

#include "vexo_types.h"

namespace vexo_test
{

// The next `succeed` creations work, the one after fails with `error`, and
// every later one works again (a negative count never fails).
void fake_thread_table_install(i32 succeed, i32 error = -1);
// Puts the Linux thread table back.
void fake_thread_table_uninstall();

}  // namespace vexo_test
