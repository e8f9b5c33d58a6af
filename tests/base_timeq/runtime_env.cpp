// Every test of this suite runs over the runtime base with the fake tick.
#include "runtime_env.h"

namespace
{

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new vexo_test::RuntimeEnv(true));

}  // namespace
