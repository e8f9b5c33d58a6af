// Shared set-up of the RPC suites: runtime, "cmmod" and "sys_timer" on the
// test tick.
#pragma once

#include <string>

#include "vexo_types.h"

namespace rpc_test
{
// Advances the test tick by whole seconds, one at a time, letting the
// 1 s check timer see every second.
void advance_seconds(int seconds);
}  // namespace rpc_test
