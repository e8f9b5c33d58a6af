// A counter of the dispatch passes of "sys_timer" for the timer tests.
#pragma once

#include <atomic>

#include "gate.h"
#include "sys_timer.h"

namespace timeq_test
{

using vexo_test::Gate;

// A cyclic timer of period 0 on "sys_timer": it fires once per pass, so
// counting its firings counts passes.
class PassCounter
{
   public:
    PassCounter();
    ~PassCounter();
    // Returns once a whole pass has run after the call (false on time-out),
    // so every timer due at the call's fake tick has fired.
    bool wait_full_pass();

   private:
    static void tick(timer_id, void *arg);
    std::atomic<u32> passes_{0};
    timer_id id_ = 0;
};

}  // namespace timeq_test
