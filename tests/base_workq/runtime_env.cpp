// Every test of this suite runs over the runtime base and the real tick.
#include "runtime_env.h"

namespace
{

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new vexo_test::RuntimeEnv(false));

}  // namespace
