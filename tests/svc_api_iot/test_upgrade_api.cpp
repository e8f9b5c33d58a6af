// The application's firmware calls while the upgrade service does not exist:
// each fails at once and calls nothing back, so that a host does not wait
// for a download that never starts.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "vexo_iot_com_api.h"

namespace
{

std::atomic<int> g_callbacks{0};

i32 on_data(const fw_ug_info_s *, u32, u32, const u8 *, u32, u32 *, void *)
{
    g_callbacks.fetch_add(1);
    return 0;
}

void on_notify(const fw_ug_info_s *, i32, void *)
{
    g_callbacks.fetch_add(1);
}

struct Call {
    const char *name;
    std::function<i32()> run;
};

class UpgradeApi : public ::testing::TestWithParam<Call>
{
};

TEST_P(UpgradeApi, FailsUntilTheServiceExists)
{
    EXPECT_EQ(GetParam().run(), -1);
    EXPECT_EQ(g_callbacks.load(), 0);
}

fw_ug_info_s g_fw{};

INSTANTIATE_TEST_SUITE_P(
    Firmware, UpgradeApi,
    ::testing::Values(
        Call{"GatewayDownload",
             [] { return vexo_iot_upgrade_gw_notify(&g_fw, on_data, on_notify, nullptr, true, 1024); }},
        Call{"DeviceDownload",
             [] { return vexo_iot_upgrade_dev_notify("sub01", &g_fw, on_data, on_notify, nullptr, false, 1024); }},
        Call{"Refusal", [] { return vexo_iot_refuse_upgrade(&g_fw, "sub01"); }},
        Call{"DetectTimerReset", [] { return vexo_iot_reset_upgrade_detect_timer(60000); }},
        Call{"ResultReport", [] { return vexo_iot_dev_upgd_result_report("sub01", 0, 3); }}),
    [](const ::testing::TestParamInfo<Call> &info) { return std::string(info.param.name); });

}  // namespace
