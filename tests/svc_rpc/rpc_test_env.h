// Shared set-up of the RPC suites: runtime, "cmmod" and "sys_timer" on the
// test tick.
#pragma once

#include <string>

#include "vexo_types.h"

#include <vector>

namespace rpc_test
{
// Endpoints and frame-layer handles live for the life of the process (their
// threads and timers never end), so tests keep every one they make
// reachable.
template <typename T, typename... A>
T &make(A... args)
{
    static std::vector<void *> *kept = new std::vector<void *>;
    T *t = new T(args...);
    kept->push_back(t);
    return *t;
}

// Advances the test tick by whole seconds, one at a time, letting the
// 1 s check timer see every second.
void advance_seconds(int seconds);
}  // namespace rpc_test
