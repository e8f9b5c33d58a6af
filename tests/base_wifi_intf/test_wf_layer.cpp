// The Wi-Fi layer over the simulated Wi-Fi table: argument checks, the
// low-power holds (only edges reach the platform), the country table and
// the assigned-AP scan on both of its paths.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "gw_cloud_cfg.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "wait_until.h"
#include "wf_basic_intf.h"
#include "wf_country.h"
#include "wifi_env.h"
#include "wifi_netcfg_frame_sniffer.h"

using namespace vexo_test;

namespace
{

// The record starts zeroed and the copy stops one byte short of the array, so the name stays
// terminated. Using the channel as the last BSSID byte gives entries on different channels
// different addresses.
wifi_ap_info_s ap(const char *ssid, u8 channel)
{
    wifi_ap_info_s a{};
    std::strncpy(a.ssid, ssid, sizeof(a.ssid) - 1);
    a.ssid_len = static_cast<u8>(std::strlen(ssid));
    a.channel = channel;
    a.rssi = -40;
    a.bssid[5] = channel;
    return a;
}

// Reduces the recorded calls to their slot names in call order, for tests that care about sequence
// more than arguments.
std::vector<std::string> slots(const FakeWifi &wifi)
{
    std::vector<std::string> out;
    for (const auto &c : wifi.all_calls()) {
        out.push_back(c.slot);
    }
    return out;
}

}  // namespace

// Runs first: CPU low power, once allowed by the host, stays allowed for the
// rest of the process.
TEST(WfLowPower, CpuHoldsAreRefusedUntilTheHostAllowsLowPower)
{
    fresh_wifi();
    // Other tests here allow low power and nothing takes that back, so under another test order
    // the refusals can no longer be seen and the test skips.
    if (vexo_cpu_get_lp_mode() != 0) {
        GTEST_SKIP() << "CPU low power was already allowed in this process";
    }
    LogCapture log;
    EXPECT_EQ(vexo_cpu_lp_disable(), -1);
    EXPECT_EQ(vexo_cpu_lp_enable(), -1);
    EXPECT_GE(log.count("can not enable, lowpower disabled"), 2);
    // A Wi-Fi hold still reaches the radio but reports the CPU refusal.
    EXPECT_NE(vexo_wifi_lp_disable(), 0);
    EXPECT_NE(vexo_wifi_lp_enable(), 0);
    // None of the four refused calls, direct or through a Wi-Fi hold, got as far as the platform's
    // CPU switch.
    EXPECT_TRUE(cpu_lp_calls().empty());

    vexo_cpu_set_lp_mode(1);
    forget_cpu_lp_calls();
    // Nothing was counted while refused: one hold and one release are edges.
    EXPECT_EQ(vexo_cpu_lp_disable(), 0);
    EXPECT_EQ(vexo_cpu_lp_enable(), 0);
    EXPECT_EQ(cpu_lp_calls(), (std::vector<bool>{false, true}));
}

TEST(WfLowPower, OnlyTheFirstHoldAndTheLastReleaseReachThePlatform)
{
    auto &wifi = fresh_wifi();
    vexo_cpu_set_lp_mode(1);
    forget_cpu_lp_calls();
    vexo_wifi_set_lps_dtim(3);

    // The Wi-Fi count goes 1, 2, 1, 0 over this test's first holds and releases, and only the
    // steps to 1 and back to 0 call the radio. Each Wi-Fi hold also takes a CPU hold, so the CPU
    // count goes 1, 2, 3, 2, 1 and sends a single "false".
    EXPECT_EQ(vexo_wifi_lp_disable(), 0);
    EXPECT_EQ(vexo_cpu_lp_disable(), 0);
    EXPECT_EQ(vexo_wifi_lp_disable(), 0);
    EXPECT_EQ(vexo_wifi_lp_enable(), 0);
    EXPECT_EQ(wifi.count("set_lp_mode"), 1u);
    EXPECT_EQ(vexo_wifi_lp_enable(), 0);
    ASSERT_EQ(wifi.count("set_lp_mode"), 2u);
    EXPECT_EQ(wifi.calls("set_lp_mode")[0].nums, (std::vector<i64>{0, 0}));
    // The second number is the DTIM set above. It goes along when low power is switched on, while
    // a hold sends 0 in its place.
    EXPECT_EQ(wifi.calls("set_lp_mode")[1].nums, (std::vector<i64>{1, 3}));
    // The CPU hold taken directly is still out.
    EXPECT_EQ(cpu_lp_calls(), (std::vector<bool>{false}));
    // Gives back the direct CPU hold. The count reaches 0 only now, which is the edge that turns
    // CPU low power on again.
    EXPECT_EQ(vexo_cpu_lp_enable(), 0);
    EXPECT_EQ(cpu_lp_calls(), (std::vector<bool>{false, true}));

    // A release without a hold switches low power on again, DTIM 0 as 1.
    vexo_wifi_set_lps_dtim(0);
    EXPECT_EQ(vexo_wifi_lp_enable(), 0);
    EXPECT_EQ(wifi.calls("set_lp_mode").back().nums, (std::vector<i64>{1, 1}));
    // This hold is an edge again, so the unmatched release did not push the count below zero. Had
    // it done so, the hold would have gone unnoticed.
    EXPECT_EQ(vexo_wifi_lp_disable(), 0);
    EXPECT_EQ(wifi.calls("set_lp_mode").back().nums, (std::vector<i64>{0, 0}));
    // Balances the hold above, since the counts outlive a test and the next one starts from them.
    EXPECT_EQ(vexo_wifi_lp_enable(), 0);
}

TEST(WfLowPower, APlatformFailureIsReturnedAndTheCountStillMoves)
{
    auto &wifi = fresh_wifi();
    vexo_cpu_set_lp_mode(1);
    wifi.queue_results("set_lp_mode", {-7});
    EXPECT_EQ(vexo_wifi_lp_disable(), -7);
    // The hold counted: a second one is no edge.
    EXPECT_EQ(vexo_wifi_lp_disable(), 0);
    EXPECT_EQ(wifi.count("set_lp_mode"), 1u);
    // Two holds were counted, so the first release is silent and the second reaches the radio.
    // That brings the total to two calls, the failed hold and this release.
    EXPECT_EQ(vexo_wifi_lp_enable(), 0);
    EXPECT_EQ(vexo_wifi_lp_enable(), 0);
    EXPECT_EQ(wifi.count("set_lp_mode"), 2u);
}

struct NullRow {
    const char *name;
    std::function<i32()> call;
};

class WfNullArguments : public ::testing::TestWithParam<NullRow>
{
};

TEST_P(WfNullArguments, GiveMinusTwoWithoutAPlatformCall)
{
    auto &wifi = fresh_wifi();
    EXPECT_EQ(GetParam().call(), -2);
    // The message is evaluated only when the check fails, and then there is at least one call, so
    // front is never asked of an empty list.
    EXPECT_TRUE(wifi.all_calls().empty()) << slots(wifi).front();
}

// Each row leaves one required pointer null. The last argument turns the row's name into the test
// name, so names must be unique and limited to characters that gtest accepts.
INSTANTIATE_TEST_SUITE_P(
    Forwards, WfNullArguments,
    ::testing::Values(
        NullRow{"all_scan_list", [] { u32 n; return wf_all_ap_scan(nullptr, &n); }},
        NullRow{"all_scan_count", [] { wifi_ap_info_s *a; return wf_all_ap_scan(&a, nullptr); }},
        NullRow{"assign_ssid", [] { wifi_ap_info_s *a; return wf_assign_ap_scan(nullptr, &a); }},
        NullRow{"assign_out", [] { return wf_assign_ap_scan("home", nullptr); }},
        NullRow{"release", [] { return wf_release_ap(nullptr); }},
        NullRow{"get_channel", [] { return wf_get_cur_channel(nullptr); }},
        NullRow{"get_ip", [] { return wf_get_ip(0, nullptr); }},
        NullRow{"get_mac", [] { return wf_get_mac(1, nullptr); }},
        NullRow{"set_mac", [] { return wf_set_mac(0, nullptr); }},
        NullRow{"mode_get", [] { return wf_wk_mode_get(nullptr); }},
        NullRow{"connect", [] { return wf_station_connect(nullptr, "pw"); }},
        NullRow{"rssi", [] { return wf_station_get_conn_ap_rssi(nullptr); }},
        NullRow{"stat", [] { return wf_station_stat_get(nullptr); }},
        NullRow{"err_stat", [] { return wf_station_err_stat_get(nullptr); }},
        NullRow{"ap_start", [] { return wf_ap_start(nullptr); }},
        NullRow{"ap_mac", [] { return wf_get_ap_mac(nullptr); }}),
    [](const ::testing::TestParamInfo<NullRow> &info) { return std::string(info.param.name); });

TEST(WfForwards, ReachThePlatformWithTheirArgumentsAndResults)
{
    auto &wifi = fresh_wifi();
    EXPECT_EQ(wf_station_connect("home", nullptr), 0);
    // A null password is passed on rather than refused, unlike a null SSID; the simulated table
    // records it as "(null)".
    EXPECT_EQ(wifi.calls("station_connect")[0].texts, (std::vector<std::string>{"home", "(null)"}));
    // A queued result serves one call only: the first set returns it unchanged, and the next one
    // succeeds and is read back as channel 11.
    wifi.queue_results("set_cur_channel", {-5});
    EXPECT_EQ(wf_set_cur_channel(11), -5);
    EXPECT_EQ(wf_set_cur_channel(11), 0);
    u8 ch = 0;
    EXPECT_EQ(wf_get_cur_channel(&ch), 0);
    EXPECT_EQ(ch, 11);
    int out = 0;
    // The pointer is valid, so this -1 is not the layer's own refusal of null, which is -2.
    EXPECT_EQ(wf_station_err_stat_get(&out), -1);
    EXPECT_EQ(wf_close_concurrent_ap(), 0);
    EXPECT_EQ(wifi.count("ap_stop"), 1u);
    wifi.uninstall();
    // With no table installed the layer answers -256 itself, while the calibration query still
    // says yes.
    EXPECT_EQ(wf_set_cur_channel(1), -256);
    EXPECT_TRUE(wf_rf_calibrated());
}

TEST(WfCountry, TextsMapToTheRadiosIndex)
{
    auto &wifi = fresh_wifi();
    // Matching is exact and case-sensitive. Lower case, longer, empty and null texts all fall back
    // to 0, the same index as "CN", so a 0 does not tell a known code from an unknown one.
    const std::pair<const char *, i32> rows[] = {{"CN", 0}, {"US", 1}, {"JP", 2}, {"EU", 3},
                                                 {"us", 0}, {"", 0},   {"USA", 0}, {nullptr, 0}};
    for (const auto &row : rows) {
        EXPECT_EQ(wf_get_country_code(row.first), row.second) << (row.first ? row.first : "NULL");
    }
    EXPECT_EQ(wf_set_country_code("EU"), 0);
    wifi.queue_results("set_country_code", {-9});
    EXPECT_EQ(wf_set_country_code("JP"), -9);
    ASSERT_EQ(wifi.count("set_country_code"), 2u);
    EXPECT_EQ(wifi.calls("set_country_code")[0].nums[0], 3);
    EXPECT_EQ(wifi.calls("set_country_code")[1].nums[0], 2);
}

// Outside pairing, the radio leaves sniffer mode for the scan and comes
// back with the callback it had.
TEST(WfAssignScan, InSnifferModeScansAsStationAndRestoresTheSniffer)
{
    auto &wifi = fresh_wifi();
    auto st = wifi.state();
    st.aps = {ap("other", 3), ap("home", 9)};
    wifi.set_state(st);
    sniffer_cb cb = [](const u8 *, u16, s8) {};
    ASSERT_EQ(wf_sniffer_set(true, cb), 0);
    ASSERT_EQ(wf_wk_mode_set(WWM_SNIFFER), 0);
    // Drops the calls made during setup, so the order checked below starts with the scan itself.
    wifi.forget();

    wifi_ap_info_s *rec = nullptr;
    ASSERT_EQ(wf_assign_ap_scan("home", &rec), 0);
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->ssid, "home");
    EXPECT_EQ(rec->channel, 9);
    // The order matters: the sniffer is handled before the radio changes to station mode, and is
    // put back only once sniffer mode has returned. The platform's list is released last.
    EXPECT_EQ(slots(wifi), (std::vector<std::string>{"get_work_mode", "sniffer_set", "set_work_mode", "assign_ap_scan",
                                                     "set_work_mode", "sniffer_set", "release_ap"}));
    EXPECT_EQ(wifi.calls("set_work_mode")[0].nums[0], WWM_STATION);
    EXPECT_EQ(wifi.calls("set_work_mode")[1].nums[0], WWM_SNIFFER);
    EXPECT_EQ(wifi.calls("sniffer_set")[1].nums[0], 1);
    EXPECT_EQ(wifi.state().sniffer, cb);
    // The platform's record went back at once; ours is released by the layer.
    EXPECT_EQ(wifi.state().scans_outstanding, 0);
    EXPECT_EQ(wf_release_ap(rec), 0);
    // Still one: the caller holds the layer's own copy, and releasing it does not go back to the
    // platform.
    EXPECT_EQ(wifi.count("release_ap"), 1u);
}

TEST(WfAssignScan, FromLowPowerGoesBackToLowPowerAndPassesAMissThrough)
{
    auto &wifi = fresh_wifi();
    auto st = wifi.state();
    st.mode = WWM_LOWPOWER;
    wifi.set_state(st);
    wifi_ap_info_s *rec = nullptr;
    EXPECT_EQ(wf_assign_ap_scan("nowhere", &rec), -1);
    // A miss on this path leaves no record, so there is nothing to release.
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(wifi.state().mode, WWM_LOWPOWER);
    EXPECT_EQ(wifi.count("sniffer_set"), 0u);
    // A station radio is left as it is.
    wifi.forget();
    st.mode = WWM_STATION;
    wifi.set_state(st);
    (void)wf_assign_ap_scan("nowhere", &rec);
    EXPECT_EQ(wifi.count("set_work_mode"), 0u);
}

// While pairing owns the radio the name is looked for in captured beacons;
// frames too short to hold an SSID element are passed over unread.
TEST(WfAssignScan, DuringPairingTakesTheMatchingBeacon)
{
    auto &wifi = fresh_wifi();
    ASSERT_EQ(WifiNetcfgFrameSnifferSessionInit(), 0);
    ASSERT_EQ(WifiNetcfgFrameSnifferEnable(), 0);
    sniffer_cb platform = wifi.state().sniffer;
    ASSERT_NE(platform, nullptr);

    std::atomic<bool> done{false};
    wifi_ap_info_s *rec = nullptr;
    i32 rc = 99;
    // The scan blocks until a beacon matches or time runs out, so it needs its own thread while
    // this one plays the platform. rc and rec are plain variables and are read only after the
    // join.
    std::thread scanner([&] {
        rc = wf_assign_ap_scan("home", &rec);
        done = true;
    });
    const u8 other[6] = {1, 1, 1, 1, 1, 1};
    const u8 home[6] = {2, 3, 4, 5, 6, 7};
    const auto wrong = captured_beacon("homer", other);
    const auto right = captured_beacon("home", home);
    const u8 stub[] = {0x80, 0, 0, 0};
    // The frames are sent over and over because the scanner registers its user at an unknown
    // moment, and frames that arrive before then are lost to it.
    ASSERT_TRUE(wait_until([&] {
        platform(stub, sizeof(stub), -10);
        // The length byte sits at offset 37, so a frame of 37 bytes ends just before it.
        platform(right.data(), 37, -10);  // cut before the SSID's length
        // "homer" begins with the wanted name, so a match on the prefix alone would take the wrong
        // access point.
        platform(wrong.data(), static_cast<u16>(wrong.size()), -20);
        platform(right.data(), static_cast<u16>(right.size() - 1), -30);  // SSID cut short
        platform(right.data(), static_cast<u16>(right.size()), -33);
        return done.load();
    }));
    scanner.join();
    EXPECT_EQ(rc, 0);
    ASSERT_NE(rec, nullptr);
    // Each push carries its own signal strength, so -33 proves that the complete beacon was taken
    // and not one of the cut or wrong ones before it.
    EXPECT_EQ(rec->rssi, -33);
    EXPECT_EQ(0, std::memcmp(rec->bssid, home, 6));
    // The channel stays 0 on this path, where the platform's own scan reported one. Callers cannot
    // rely on it during pairing.
    EXPECT_EQ(rec->channel, 0);
    EXPECT_EQ(wifi.count("assign_ap_scan"), 0u);
    // The temporary user is gone: the type can be registered again.
    sniffer_user_s user{[](void *, const u8 *, u16, s8) { return 0; }, nullptr};
    EXPECT_EQ(getWifiNetcfgFrameSniffer()->reg(0x12345678, &user), 0);
    EXPECT_EQ(wf_release_ap(rec), 0);
    EXPECT_EQ(destroyWifiNetcfgFrameSniffer(), 0);
}

TEST(WfAssignScan, DuringPairingWithoutABeaconGivesTheTimeOutAndTheName)
{
    fresh_wifi();
    ASSERT_EQ(WifiNetcfgFrameSnifferSessionInit(), 0);
    ASSERT_EQ(WifiNetcfgFrameSnifferEnable(), 0);
    wifi_ap_info_s *rec = nullptr;
    // Unlike a miss in the platform's scan, a timeout here fails and still hands out a record with
    // the name filled in. The caller has to release it even though the result is not 0.
    EXPECT_NE(wf_assign_ap_scan("quiet", &rec), 0);
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->ssid, "quiet");
    EXPECT_EQ(rec->ssid_len, 5);
    EXPECT_EQ(rec->rssi, 0);
    EXPECT_EQ(wf_release_ap(rec), 0);
    EXPECT_EQ(destroyWifiNetcfgFrameSniffer(), 0);
}
