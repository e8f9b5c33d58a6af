// Allocation failures along the cloud road, swept as a database engine's
// malloc tests do: the 1st, 2nd, ... allocation after the call begins fails
// in turn. A failure is an error (or work dropped with a log line), never a
// crash; the leak checker finds nothing when the process ends; and the
// gateway works on afterwards: its session starts, a report arrives, a
// command is answered.
#include <gtest/gtest.h>

#include <string>

#include "failing_memory.h"
#include "gw_reset_env.h"
#include "vexo_iot_com_api.h"
#include "wait_until.h"

namespace reset_test
{
namespace
{

using vexo_test::FailingMemory;
using vexo_test::wait_until;

constexpr u32 kSweepMax = 400;

class GwOom : public GwResetTest
{
   protected:
    void SetUp() override
    {
        GwResetTest::SetUp();
        FailingMemory::install();
        FailingMemory::disarm();
    }
    void TearDown() override
    {
        FailingMemory::disarm();
        FailingMemory::uninstall();
        GwResetTest::TearDown();
    }
    // The session is up, waiting with the library's tick moving, so that
    // its back-off after a failure passes.
    static bool session_up()
    {
        return wait_until(
            [] {
                mqc_test::tick_advance(200);
                return get_mqc_conn_stat() == 1;
            },
            30000);
    }
    size_t records_of(int protocol) const
    {
        size_t n = 0;
        for (const auto &r : cloud_->cloud.records()) {
            n += r.protocol == protocol && r.refused.empty() ? 1 : 0;
        }
        return n;
    }
    // A report and a command answer both reach the cloud.
    void gateway_works()
    {
        ASSERT_TRUE(session_up());
        const size_t reports = records_of(4);
        // Both values: an unchanged one is not sent again.
        for (bool v : {true, false}) {
            const obj_dp_s dp = bool_dp(v);
            ASSERT_EQ(dev_report_dp_json_async(kSubA, &dp, 1), 0);
        }
        ASSERT_TRUE(wait_until([&] { return records_of(4) > reports; }));
        const size_t answers = records_of(23);
        ASSERT_GE(cloud_->cloud.publish_command(mqc_test::kDevId, 22, R"({"reqType":"netMode"})"), 0);
        ASSERT_TRUE(wait_until([&] { return records_of(23) > answers; }));
    }
    static obj_dp_s bool_dp(bool v)
    {
        obj_dp_s dp{};
        dp.dpid = 1;
        dp.type = PROP_BOOL;
        dp.value.dp_bool = v;
        return dp;
    }
};

TEST_F(GwOom, SessionStartFailsCleanlyAtEachAllocation)
{
    start_gateway({});
    bind_sub(kSubA);
    mqc_test::set_valid_time(86400);
    u32 n = 1;
    for (; n <= kSweepMax; ++n) {
        SCOPED_TRACE(n);
        FailingMemory::fail_nth(n);
        const i32 rc = mqc_app_start(0);
        const u32 failures = FailingMemory::failures();
        FailingMemory::disarm();
        if (rc == 0) {
            break;  // started; a failure on the session's own thread is retried
        }
        EXPECT_NE(failures, 0u) << "an error without a failed allocation";
        EXPECT_EQ(get_mqc_conn_stat(), 0);
    }
    EXPECT_GT(n, 1u);
    EXPECT_LT(n, kSweepMax);
    gateway_works();
}

TEST_F(GwOom, ReportAndCommandFailCleanlyAtEachAllocation)
{
    start_gateway({});
    bind_sub(kSubA);
    connect_cloud();
    // A report: refused with an error, or sent.
    u32 n = 1;
    for (; n <= kSweepMax; ++n) {
        SCOPED_TRACE(n);
        const obj_dp_s dp = bool_dp(n % 2 == 0);
        FailingMemory::fail_nth(n);
        const i32 rc = dev_report_dp_json_async(kSubA, &dp, 1);
        const u32 failures = FailingMemory::failures();
        FailingMemory::disarm();
        if (rc != 0) {
            EXPECT_NE(failures, 0u) << "an error without a failed allocation";
        }
        if (rc == 0 && failures == 0) {
            break;
        }
    }
    EXPECT_LT(n, kSweepMax);
    drain();
    gateway_works();

    // A command's dispatch on the session thread: answered, or dropped.
    for (n = 1; n <= kSweepMax; ++n) {
        SCOPED_TRACE(n);
        const size_t answers = records_of(23);
        FailingMemory::fail_nth(n);
        ASSERT_GE(cloud_->cloud.publish_command(mqc_test::kDevId, 22, R"({"reqType":"netMode"})"), 0);
        const bool answered = wait_until([&] { return records_of(23) > answers; }, 500);
        const u32 failures = FailingMemory::failures();
        FailingMemory::disarm();
        if (answered && failures == 0) {
            break;
        }
        // The session stays up, or comes back by itself.
        ASSERT_TRUE(session_up());
    }
    EXPECT_LT(n, kSweepMax);
    gateway_works();
}

}  // namespace
}  // namespace reset_test
