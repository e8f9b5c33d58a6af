// A GoogleTest environment that brings up the runtime base before a suite's
// first test, optionally with the fake tick installed (timers then expire
// only when a test advances it).
#pragma once

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "runtime_base.h"

namespace vexo_test
{

class RuntimeEnv : public ::testing::Environment
{
   public:
    explicit RuntimeEnv(bool fake_tick) : fake_tick_(fake_tick) {}
    void SetUp() override
    {
        start_runtime_base();
        if (fake_tick_) {
            fake_clock_install(1000000);
        }
    }

   private:
    bool fake_tick_;
};

}  // namespace vexo_test
