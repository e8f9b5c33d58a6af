// The base-utilities start-up, in a process of its own: it runs once per
// process. A start-up that fails part way can be run again, and the DNS
// hooks reach the cache through the gateway core's indirection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_init.h"
#include "failing_heap.h"
#include "fake_net_table.h"
#include "mem_pool.h"
#include "mem_pool_internal.h"
#include "uni_base.h"
#include "uni_log.h"
#include "uni_time.h"
#include "vexo_hal.h"

namespace
{

std::vector<std::string> g_output;
void capture_output(const char *text)
{
    g_output.emplace_back(text);
}
const os_output_intf_s kCaptureOutput = {capture_output, nullptr, nullptr};

int g_queries = 0;
i32 gateway_query(const char *, u32 *ipv4)
{
    ++g_queries;
    *ipv4 = 0x7F000042;
    return 0;
}

bool printed(const std::string &text)
{
    for (const std::string &line : g_output) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

size_t pool_count()
{
    mem_pool_mag_s *mag = pSysMemPoolMag.load();
    return mag != nullptr ? mag->cnt : 0;
}

TEST(BaseStartup, FailedStepsCanBeRunAgainAndDoneRunsOnce)
{
    ASSERT_EQ(vexo_os_intf_init(), 0);
    vexo_test::fake_net_install();
    vexo_os_adapt_reg_intf(INTF_OUTPUT, const_cast<os_output_intf_s *>(&kCaptureOutput));
    vexo_os_output_intf_init();
    vexo::set_gateway_dns_hooks(gateway_query, nullptr);

    // No memory at all: the log manager step fails and nothing can be logged.
    vexo_test::failing_heap_install(0);
    EXPECT_EQ(vexo::base_utilities_init_with_gateway_hooks(), -3);
    vexo_test::failing_heap_uninstall();
    EXPECT_EQ(PrintLogRaw("x"), -2);

    // Enough for the log manager (its block, the default term and its name),
    // not for the pool manager.
    vexo_test::failing_heap_install(3);
    EXPECT_EQ(vexo::base_utilities_init_with_gateway_hooks(), -3);
    vexo_test::failing_heap_uninstall();
    EXPECT_TRUE(printed("SysMemoryPoolSetup err:-3\r\n"));
    EXPECT_EQ(pool_count(), 0u);

    // Again: the DNS cache from the run before counts as done.
    g_output.clear();
    ASSERT_EQ(vexo::base_utilities_init_with_gateway_hooks(), 0);
    EXPECT_TRUE(g_output.empty());
    EXPECT_EQ(pool_count(), 4u);
    u32 level = 0;
    ASSERT_EQ(GetLogManageAttr(&level), 0);
    EXPECT_EQ(level, 4u);
    EXPECT_EQ(unw_init_dns_cache(nullptr, nullptr), -1);

    // The cache asks the gateway's hook installed before the first run.
    u32 addr = 0;
    ASSERT_EQ(unw_gethostbyname("api.example.com", &addr), 0);
    EXPECT_EQ(addr, 0x7F000042u);
    EXPECT_EQ(g_queries, 1);

    // Lines reach the platform output; the clock runs.
    PR_NOTICE("started %d", 1);
    EXPECT_TRUE(printed("VEXO Notice][test_base_startup.cpp:"));
    EXPECT_TRUE(printed("] started 1\r\n"));
    EXPECT_EQ(uni_time_check_time_sync(), -1);

    // Done: later calls return at once and change nothing.
    ASSERT_EQ(SetLogManageAttr(LOG_LEVEL_ERR), 0);
    EXPECT_EQ(vexo_base_utilities_init(nullptr, nullptr), 0);
    EXPECT_EQ(pool_count(), 4u);
    ASSERT_EQ(GetLogManageAttr(&level), 0);
    EXPECT_EQ(level, 0u);
    vexo_os_intf_init();
}

}  // namespace
