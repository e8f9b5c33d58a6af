// Every test of this suite runs on the Linux platform tables.
#include <gtest/gtest.h>

#include "vexo_hal.h"

namespace
{

class PlatformEnv : public ::testing::Environment
{
   public:
    void SetUp() override { ASSERT_EQ(vexo_os_intf_init(), 0); }
};

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new PlatformEnv);

}  // namespace
