// The health monitor on the test tick: when it checks and reports, the
// rules that trip it, the sticky reboot request and the acknowledgement.
#include <gtest/gtest.h>

#include <atomic>

#include "base_event.h"
#include "devos_env.h"
#include "devos_health.h"
#include "health_priv.h"
#include "log_capture.h"
#include "thread_names.h"
#include "wait_until.h"

namespace
{

namespace dv = vexo::devos;

std::atomic<int> g_reboot_reqs{0};

class Health : public ::testing::Test
{
   protected:
    static void SetUpTestSuite()
    {
        devos_env::start();
        // Subscribed before the monitor starts, so that no request is missed.
        ASSERT_EQ(vx_subscribe_event("dev.reboot.req", "health_test", [](void *) {
            ++g_reboot_reqs;
            return 0;
        }, 0), 0);
        ASSERT_EQ(vexo_devos_health_init_and_start(60, 600), 0);
        // The thread's first step comes at its start; the tests count from
        // there.
        ASSERT_TRUE(vexo_test::wait_until([] { return dv::health_steps() >= 1; }));
    }

    // The monitor runs on across tests, so each begins with ample heap, a reset monitor and a zero
    // count. The heap goes first, so that a low value left by the last test cannot trip a rule
    // after the reset.
    void SetUp() override
    {
        devos_env::heap_size = 1 << 20;
        dv::health_reset_for_test();
        g_reboot_reqs = 0;
    }

    // n steps of 10 s of the monitor.
    static void steps(int n)
    {
        for (int i = 0; i < n; ++i) {
            // Read before the tick moves, or a step that finishes quickly would already be in the
            // value and the wait would fail. Going one step at a time keeps the monitor in pace
            // with the fake clock.
            const u32 before = dv::health_steps();
            devos_env::advance(10000);
            ASSERT_TRUE(vexo_test::wait_until([&] { return dv::health_steps() > before; }));
        }
    }
};

TEST_F(Health, ASecondStartCreatesNothing)
{
    EXPECT_EQ(vexo_devos_health_init_and_start(60, 600), 0);
    EXPECT_EQ(vexo_test::count_threads_named("health_monitor"), 1);
    EXPECT_EQ(dv::health_status(), static_cast<u32>(DEVOS_HEALTH_STARTED));
}

// Checks fall on steps 59, 119, 179, 239, 299 and 359, which makes six by the time of the report.
// 58 steps are too few for a check, and 58 + 1 + 299 = 358 too few for a report.
TEST_F(Health, FirstCheckAfter590SecondsAndFirstReportAfter3590)
{
    vexo_test::LogCapture log;
    steps(58);
    EXPECT_EQ(log.count("checking device health"), 0);
    steps(1);
    EXPECT_EQ(log.count("checking device health"), 1);
    EXPECT_EQ(dv::health_status(), static_cast<u32>(DEVOS_HEALTH_HEALTHY));
    steps(299);
    EXPECT_EQ(log.count("health runtime report:"), 0);
    steps(1);
    EXPECT_EQ(log.count("checking device health"), 6);
    // Members in their order, all numbers.
    EXPECT_FALSE(log.find_regex(R"(health runtime report:\{"time":\d+,"sum-t":\d+,"mem":1048576,"rssi":-?\d+\})")
                     .empty());
    EXPECT_EQ(g_reboot_reqs.load(), 0);
}

// Raising the heap again does not clear the request: the check 60 steps later asks once more, so
// the count goes to 2. The reason holds one bit per rule, here bit 0.
TEST_F(Health, LowHeapOnceRequestsARebootAtEveryLaterCheck)
{
    devos_env::heap_size = 8000;
    steps(59);
    EXPECT_EQ(dv::health_status(), static_cast<u32>(DEVOS_HEALTH_REBOOT_REQ));
    EXPECT_EQ(dv::health_reason(), 1u);
    EXPECT_EQ(g_reboot_reqs.load(), 1);
    devos_env::heap_size = 1 << 20;
    steps(60);
    EXPECT_EQ(dv::health_status(), static_cast<u32>(DEVOS_HEALTH_REBOOT_REQ));
    EXPECT_EQ(g_reboot_reqs.load(), 2);
}

// An event without data counts for DEVOS_HEALTH_RULE_HTTP, one with a rule number for that rule.
// Five of the first and six of the second trip the second alone, so the counts are separate. After
// the reset five leave the status healthy and a sixth trips the rule at the next check, so a
// healthy check does not clear the count.
TEST_F(Health, SixHttpFailuresTripARuleAndFiveDoNot)
{
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(vx_publish_event("http.failed", nullptr), 0);
    }
    u32 alt = DEVOS_HEALTH_RULE_HTTP_ALT;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(vx_publish_event("http.failed", &alt), 0);
    }
    steps(59);
    EXPECT_EQ(dv::health_reason(), 1u << DEVOS_HEALTH_RULE_HTTP_ALT);
    EXPECT_EQ(g_reboot_reqs.load(), 1);
    dv::health_reset_for_test();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(vx_publish_event("http.failed", nullptr), 0);
    }
    steps(59);
    EXPECT_EQ(dv::health_status(), static_cast<u32>(DEVOS_HEALTH_HEALTHY));
    ASSERT_EQ(vx_publish_event("http.failed", nullptr), 0);
    steps(60);
    EXPECT_EQ(dv::health_status(), static_cast<u32>(DEVOS_HEALTH_REBOOT_REQ));
    EXPECT_EQ(dv::health_reason(), 1u << DEVOS_HEALTH_RULE_HTTP);
}

// The counter is read without waiting, so the handler has to run within vx_publish_event. The
// reset just adds to that counter, as devos_env::start() set it up in the system table.
TEST_F(Health, AnAcknowledgementResetsTheDevice)
{
    const int before = devos_env::resets.load();
    ASSERT_EQ(vx_publish_event("dev.reboot.ack", nullptr), 0);
    EXPECT_EQ(devos_env::resets.load(), before + 1);
}

}  // namespace
