// The runtime on the test tick for this binary's suites: the tick, the
// system timers and "cmmod", made once per process (a second install of the
// tick would swap the table under the running timer thread).
#pragma once

#include "fake_clock.h"
#include "runtime_base.h"
#include "sys_timer.h"
#include "uni_module.h"

namespace vexo_test
{

inline bool tick_env()
{
    static const bool ready = [] {
        start_runtime_base();
        fake_clock_install();
        if (system_timer_init() != 0 || cmmod_init() != 0) {
            return false;
        }
        // The tick is the test's: the timer thread's real pause only sets
        // how fast runs of thousands of timer passes go by.
        system_timer_set_sleep_interval(1);
        return true;
    }();
    return ready;
}

}  // namespace vexo_test
