// Silent detection on the test tick: when the gateway and the sub-devices
// are asked, which sub-devices qualify, one device per run, and the
// earliest-start time of an answer.
#include <gtest/gtest.h>

#include "svc_upgrade_priv.h"
#include "uni_time.h"
#include "upgrade_env.h"

namespace upg_test
{
namespace
{

using cloud_sim::Firmware;
using vexo::upgrade::last_detect_ms;

using UpgradeSilent = UpgradeTest;

// A single bit, combined with kSilent on one sub-device below to show that it overrides the
// capability.
constexpr i32 kNoSilent = 1 << 24;

// A complete answer for a silent check. With the default exectime the finding is handed over at
// once; a real value is in seconds, as uni_time_get_posix gives it.
Firmware silent_fw(int type, long long exectime = -1)
{
    Firmware f;
    f.url = "http://fw.example/s.bin";
    f.size = "4096";
    f.hmac = std::string(64, 'a');
    f.version = "2.0.0";
    f.type = type;
    f.exectime = exectime;
    return f;
}

// The gateway and the sub-devices are asked through the same API, and the gateway's query has a
// null subId. Dropping those bodies leaves the sub-device queries in the order they were sent.
std::vector<std::string> sub_queries(const std::vector<std::string> &bodies)
{
    std::vector<std::string> out;
    for (const std::string &b : bodies) {
        if (b != R"({"subId":null})") {
            out.push_back(b);
        }
    }
    return out;
}

// The count is taken after activation, so requests sent during it do not matter. 14 seconds must
// add nothing and the 15th exactly one request.
TEST_F(UpgradeSilent, GatewayIsFirstAskedFifteenSecondsAfterActivation)
{
    ASSERT_EQ(vexo_svc_upgrade_active(), 0);
    const int before = count(cloud_sim::kUpgradeSilentGetApi);
    advance_ms(14000);
    EXPECT_EQ(count(cloud_sim::kUpgradeSilentGetApi), before);
    advance_ms(1000);
    ASSERT_EQ(count(cloud_sim::kUpgradeSilentGetApi), before + 1);
    EXPECT_EQ(bodies(cloud_sim::kUpgradeSilentGetApi).back(), R"({"subId":null})");
}

// One gateway check and the delay expected after it. arrange takes the base fixture because the
// derived one is declared further down; the rows cast it back, which is valid since they run with
// UpgradeGwSchedule alone.
struct Schedule {
    const char *name;
    std::function<void(UpgradeTest *)> arrange;
    u32 next_ms;
    size_t callbacks;
};

// answer is public because the rows' lambdas are not members of the fixture.
class UpgradeGwSchedule : public UpgradeTest, public ::testing::WithParamInterface<Schedule>
{
   public:
    void answer(const std::string &result) { script(cloud_sim::kUpgradeSilentGetApi, result, 1); }
};

TEST_P(UpgradeGwSchedule, NextCheck)
{
    // Refusing ends the finding at once. Without it the state would stay at upgrading and the
    // check for normal at the end would fail.
    g_on_gw = [](const fw_ug_info_s *fw) { EXPECT_EQ(vexo_svc_upgrade_refuse(fw, nullptr), -0); };
    GetParam().arrange(this);
    detect_now();
    // An earliest start counts from the second of the check.
    EXPECT_LE(last_detect_ms(false), GetParam().next_ms);
    // Both bounds are the same for most rows, so the delay must match exactly. The one-hour row
    // may be up to a second short, from 3599000 to 3600000, as time passes between building the
    // answer and the check.
    EXPECT_GE(last_detect_ms(false), GetParam().next_ms - (GetParam().next_ms == 3600000 ? 1000 : 0));
    EXPECT_EQ(seen().gw().size(), GetParam().callbacks);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_NORMAL);
}

// The delays are 2 hours after a finding, 6 hours when nothing is available and 5 seconds when
// offline. An earliest start in the future holds the finding back, so no callback runs.
INSTANTIATE_TEST_SUITE_P(
    Gateway, UpgradeGwSchedule,
    ::testing::Values(
        Schedule{"Finding",
                 [](UpgradeTest *t) {
                     static_cast<UpgradeGwSchedule *>(t)->answer(cloud_sim::firmware_result(silent_fw(0)));
                 },
                 7200000, 1},
        Schedule{"NothingAvailable", [](UpgradeTest *) {}, 21600000, 0},
        Schedule{"Offline", [](UpgradeTest *) { set_nw(1); }, 5000, 0},
        Schedule{"ExectimeOneHourAhead",
                 [](UpgradeTest *t) {
                     // 3600 seconds give 3600000 ms, less than the usual 6 hours, so the next
                     // check is set for the start time itself.
                     static_cast<UpgradeGwSchedule *>(t)->answer(
                         cloud_sim::firmware_result(silent_fw(0, uni_time_get_posix() + 3600)));
                 },
                 3600000, 0},
        Schedule{"ExectimeOneDayAhead",
                 [](UpgradeTest *t) {
                     // One day would be 86400000 ms; the delay is capped at 6 hours, 21600000, so
                     // the cloud is asked again before the start time.
                     static_cast<UpgradeGwSchedule *>(t)->answer(
                         cloud_sim::firmware_result(silent_fw(0, uni_time_get_posix() + 86400)));
                 },
                 21600000, 0},
        Schedule{"ExectimePassed",
                 [](UpgradeTest *t) {
                     // A start time that has passed no longer holds anything back: the outcome is
                     // the same as for an answer without one.
                     static_cast<UpgradeGwSchedule *>(t)->answer(
                         cloud_sim::firmware_result(silent_fw(0, uni_time_get_posix() - 10)));
                 },
                 7200000, 1}),
    [](const ::testing::TestParamInfo<Schedule> &info) { return std::string(info.param.name); });

TEST_F(UpgradeSilent, IncompleteAnswerIsItemThirteen)
{
    Firmware f = silent_fw(0);
    // Takes the type away from an otherwise complete answer. The same error must appear under
    // items 10 and 13, and the next check is 6 hours away, as if nothing were available.
    f.type = -1;
    script(cloud_sim::kUpgradeSilentGetApi, cloud_sim::firmware_result(f), 1);
    detect_now();
    EXPECT_TRUE(seen().has_item(10, -6400));
    EXPECT_TRUE(seen().has_item(13, -6400));
    EXPECT_EQ(last_detect_ms(false), 21600000u);
    EXPECT_TRUE(seen().gw().empty());
}

// B to E each differ from A in a single argument, so each shows one reason to be passed over. A
// and F are the two that qualify.
TEST_F(UpgradeSilent, OnlyBoundOnlineCapableSubDevicesOnePerRun)
{
    bind_sub("subA000001", "sa", kSilent, true);
    bind_sub("subB000001", "sb", kSilent | kNoSilent, true);
    bind_sub("subC000001", "sc", kSilent, false);
    bind_sub("subD000001", "sd", kSilent, true, 0);
    bind_sub("subE000001", "se", 0, true);
    bind_sub("subF000001", "sf", kSilent, true);
    detect_now();
    auto q = sub_queries(bodies(cloud_sim::kUpgradeSilentGetApi));
    ASSERT_EQ(q.size(), 1u);
    // 5 seconds and not 6 hours, because the pass is still under way and F or A has yet to be
    // asked.
    EXPECT_EQ(last_detect_ms(true), 5000u);
    detect_now();
    q = sub_queries(bodies(cloud_sim::kUpgradeSilentGetApi));
    ASSERT_EQ(q.size(), 2u);
    // Sorted because the test does not fix which of the two is asked first.
    std::sort(q.begin(), q.end());
    EXPECT_EQ(q, (std::vector<std::string>{R"({"subId":"subA000001"})", R"({"subId":"subF000001"})"}));
    // The pass ends; the next one starts 6 hours later.
    detect_now();
    EXPECT_EQ(sub_queries(bodies(cloud_sim::kUpgradeSilentGetApi)).size(), 2u);
    EXPECT_EQ(last_detect_ms(true), 21600000u);
}

// With nobody to ask, the first run already ends the pass, without the 5-second step between
// devices.
TEST_F(UpgradeSilent, NoSubDevicesEndsThePassAtOnce)
{
    detect_now();
    EXPECT_TRUE(sub_queries(bodies(cloud_sim::kUpgradeSilentGetApi)).empty());
    EXPECT_EQ(last_detect_ms(true), 21600000u);
}

TEST_F(UpgradeSilent, SubDevicesWaitWhileAnUpgradeRunsOrOffline)
{
    bind_sub("subA000001", "sa", kSilent, true);
    for (u8 ext : {GW_EXT_STAT_GW_UPGRADING, GW_EXT_STAT_DEV_UPGRADING}) {
        set_gw_ext_stat(ext);
        // Re-arms the checks for 1 ms from now, so the single tick below runs the sub-device check
        // under the state just set.
        ASSERT_EQ(vexo_svc_upgrade_detect_reset(1), 0);
        set_nw(0);  // keeps the gateway's own check out of the way
        advance_ms(1);
        // A blocked check is tried again after 5 seconds; it does not count as a finished pass,
        // which would wait 6 hours.
        EXPECT_EQ(last_detect_ms(true), 5000u);
    }
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    // Requests add up over the test, so one look at the end covers both states.
    EXPECT_TRUE(sub_queries(bodies(cloud_sim::kUpgradeSilentGetApi)).empty());
}

// Both checks fall in the same tick, the gateway's first. Its finding has to be refused in the
// callback, or the state would still be upgrading when the sub-device's turn comes and that check
// would be put off.
TEST_F(UpgradeSilent, SubDeviceFindingGoesToTheDeviceCallbackInStateFour)
{
    bind_sub("subA000001", "sa", kSilent, true);
    g_on_dev = [](const char *id, const fw_ug_info_s *fw) { EXPECT_EQ(vexo_svc_upgrade_refuse(fw, id), 0); };
    // The gateway's own check runs first and is refused.
    g_on_gw = [](const fw_ug_info_s *fw) { EXPECT_EQ(vexo_svc_upgrade_refuse(fw, nullptr), 0); };
    ASSERT_EQ(vexo_svc_upgrade_detect_reset(1), 0);
    // One script answers both checks in the tick and is cleared right after, so that later checks
    // do not get it.
    script(cloud_sim::kUpgradeSilentGetApi, cloud_sim::firmware_result(silent_fw(9)), 0);
    advance_ms(1);
    sim->clear_scripts();
    ASSERT_EQ(seen().dev().size(), 1u);
    EXPECT_EQ(seen().dev()[0].dev_id, "subA000001");
    EXPECT_EQ(seen().dev()[0].ext_stat, GW_EXT_STAT_DEV_UPGRADING);
    EXPECT_EQ(seen().dev()[0].fw.silent, 1);
    EXPECT_EQ(seen().dev()[0].fw.tp, 9);
    EXPECT_EQ(last_detect_ms(true), 5000u);
    // The last report is the sub-device's, since the gateway's refusal was reported before it.
    EXPECT_EQ(bodies(cloud_sim::kUpgradeStatusApi).back(), R"({"subId":"subA000001","upgradeStatus":4,"type":9})");
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_NORMAL);
}

// (The reset before any start is checked in a process of its own:
// tests/svc_upgrade_unstarted.)
TEST_F(UpgradeSilent, DetectResetAfterInitAnswersAndAsksNothingAtOnce)
{
    // Started in this process: the reset re-arms both timers.
    EXPECT_EQ(vexo_svc_upgrade_detect_reset(5000), 0);
    // The clock has not been advanced since the reset, so any request here would have been sent by
    // the reset itself.
    EXPECT_EQ(count(cloud_sim::kUpgradeSilentGetApi), 0);
}

}  // namespace
}  // namespace upg_test
