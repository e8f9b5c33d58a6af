// A process whose upgrade service was never started: a host's detection
// reset is answered 0 and arms nothing; the same call after the start
// re-arms the detection.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "runtime_base.h"
#include "svc_upgrade.h"
#include "uni_module.h"

namespace
{

constexpr const char *kResetLine = "upgrade detect reset success";

TEST(UpgradeUnstarted, DetectResetBeforeInitIsStillAnswered)
{
    vexo_test::start_runtime_base();
    vexo_test::LogCapture log;
    // Before even the shared module runs, and once it runs.
    EXPECT_EQ(vexo_svc_upgrade_detect_reset(5000), 0);
    ASSERT_EQ(cmmod_init(), 0);
    EXPECT_EQ(vexo_svc_upgrade_detect_reset(5000), 0);
    EXPECT_EQ(log.count(kResetLine), 0);
    EXPECT_EQ(log.count("ret:"), 0) << "a timer was touched before the start";

    // The check sees a reset that did run.
    ASSERT_EQ(vexo_svc_upgrade_init(nullptr, nullptr), 0);
    EXPECT_EQ(vexo_svc_upgrade_detect_reset(5000), 0);
    EXPECT_EQ(log.count(kResetLine), 1);
}

}  // namespace
