// Every test of this suite runs over the platform registry, the log manager,
// the memory pools and the clock.
#include <gtest/gtest.h>

#include "runtime_base.h"

namespace
{

class RuntimeEnv : public ::testing::Environment
{
   public:
    void SetUp() override { vexo_test::start_runtime_base(); }
};

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new RuntimeEnv);

}  // namespace
