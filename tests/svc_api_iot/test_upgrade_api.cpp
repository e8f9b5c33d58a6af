// The application's firmware calls reach the upgrade service: before the
// gateway has a cloud identity or the service is started, each answers at
// once and calls nothing back.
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

void on_pre(int *, const fw_ug_info_s *)
{
    g_callbacks.fetch_add(1);
}

struct Call {
    const char *name;
    std::function<i32()> run;
    i32 expected;
};

class UpgradeApi : public ::testing::TestWithParam<Call>
{
};

TEST_P(UpgradeApi, AnswersAtOnceWithoutCallingBack)
{
    EXPECT_EQ(GetParam().run(), GetParam().expected);
    EXPECT_EQ(g_callbacks.load(), 0);
}

fw_ug_info_s g_fw{};

INSTANTIATE_TEST_SUITE_P(
    Firmware, UpgradeApi,
    ::testing::Values(
        // No record, no data callback: refused before anything starts.
        Call{"GatewayDownloadWithoutRecord",
             [] { return vexo_iot_upgrade_gw_notify(nullptr, on_data, on_notify, nullptr, true, 1024); }, -2},
        Call{"DeviceDownloadWithoutDataCallback",
             [] { return vexo_iot_upgrade_dev_notify("sub01", &g_fw, nullptr, on_notify, nullptr, false, 1024); },
             -2},
        // No cloud identity yet: the status report is refused unsent.
        Call{"Refusal", [] { return vexo_iot_refuse_upgrade(&g_fw, "sub01"); }, -2},
        Call{"ResultReport", [] { return vexo_iot_dev_upgd_result_report("sub01", 0, 3); }, -2},
        // Before the service starts the detection timers do not exist.
        Call{"DetectTimerReset", [] { return vexo_iot_reset_upgrade_detect_timer(60000); }, 0},
        Call{"PreCallback", [] { return iot_register_pre_gw_ug_cb(on_pre); }, 0}),
    [](const ::testing::TestParamInfo<Call> &info) { return std::string(info.param.name); });

}  // namespace
