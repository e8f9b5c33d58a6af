// Every test of this suite runs over the runtime base with the fake tick:
// timers expire only when a test advances it.
#include <gtest/gtest.h>

#include "fake_clock.h"
#include "runtime_base.h"

namespace
{

class RuntimeEnv : public ::testing::Environment
{
   public:
    void SetUp() override
    {
        vexo_test::start_runtime_base();
        vexo_test::fake_clock_install(1000000);
    }
};

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new RuntimeEnv);

}  // namespace
