/*
 * Starts the runtime, a fake clock, "cmmod" and the system timer before the first test runs, then
 * lets tests move that clock in one-second steps.
 */
#include "rpc_test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_clock.h"
#include "runtime_base.h"
#include "sys_timer.h"
#include "uni_module.h"

namespace rpc_test
{

void advance_seconds(int seconds)
{
    for (int i = 0; i < seconds; ++i) {
        vexo_test::fake_clock_advance(1000);
        // The timer thread polls every 10 ms of real time.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

namespace
{
class RpcEnv : public ::testing::Environment
{
   public:
    void SetUp() override
    {
        vexo_test::start_runtime_base();
        vexo_test::fake_clock_install(1000000);
        ASSERT_EQ(cmmod_init(), 0);
        ASSERT_EQ(system_timer_init(), 0);
    }
};

// Registered during static initialisation, ahead of RUN_ALL_TESTS; googletest owns the object and
// deletes it.
const ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new RpcEnv);
}  // namespace

}  // namespace rpc_test
