// A message callback that parks a module's loop: the fixture points g_hold
// at its gate, posts one message to hold, and queues behind it while the
// loop waits.
#pragma once

#include <atomic>

#include "gate.h"
#include "uni_module.h"

namespace msgq_test
{

inline vexo_test::Gate *g_hold = nullptr;
// Messages that reached hold; a test waits for the first before queueing.
inline std::atomic<int> g_held{0};

inline void hold(msg_entry_s *)
{
    ++g_held;
    g_hold->pass();
}

}  // namespace msgq_test
