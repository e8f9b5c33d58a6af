// This suite runs over the runtime base on the platform's own clock.
#include "runtime_env.h"

namespace
{

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new vexo_test::RuntimeEnv(false));

}  // namespace
