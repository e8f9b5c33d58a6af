// LAN linkage after a start that failed (no LAN RPC here, so its receive
// registrations cannot be made): a second start fails at the same step
// rather than answering success for what it never started, and does not
// register the send service it made already a second time.
#include <gtest/gtest.h>

#include "dp_fixture.h"
#include "lan_simple_mq.h"
#include "log_capture.h"
#include "scene_linkage_lan_base.h"

namespace
{

TEST(LanLinkageFailedStart, ARetryGoesOnFromTheFailedStepAndNeverClaimsSuccess)
{
    if (lan_scene_linkage_base_cmp_gwid(dp_test::kGwId) == 1) {
        GTEST_SKIP() << "LAN linkage started earlier in this process";
    }
    ASSERT_EQ(lan_simple_mq_init(), 0);
    vexo_test::LogCapture log;
    EXPECT_NE(lan_scene_linkage_init(dp_test::kGwId), 0);
    EXPECT_GE(log.count("lan_simple_mq_add_recv_service"), 1);
    EXPECT_NE(lan_scene_linkage_init(dp_test::kGwId), 0);
    EXPECT_EQ(log.count("lan_simple_mq_add_send_service: LAN_DP_REPORT"), 1);
    EXPECT_EQ(lan_scene_linkage_base_cmp_gwid(dp_test::kGwId), 1);
}

}  // namespace
