// The radio preparation of Wi-Fi start mode 4 (smart pairing beside the
// soft AP), in a process of its own since it runs once per process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_host_tables.h"
#include "netcfg_module.h"
#include "runtime_base.h"
#include "uni_module.h"
#include "wifi_netcfg_frame_sniffer.h"
#include "wifi_netcfg_frame_transporter.h"

using namespace vexo_test;

TEST(ConcurrentPairingRadio, HopsThenWaitsForTheSoftApThenSniffsBesideIt)
{
    start_runtime_base();
    ASSERT_EQ(cmmod_init(), 0);
    auto &wifi = FakeWifi::instance();
    wifi.reset();
    wifi.install();
    ASSERT_EQ(netcfg_module_init(4, "gw-ap", nullptr, 0), 0);
    // Whichever of the three is started first.
    ASSERT_EQ(netcfg_start(NETCFG_HOST, nullptr, nullptr), 0);
    std::vector<std::string> radio;
    for (const auto &c : wifi.all_calls()) {
        radio.push_back(c.slot + (c.nums.empty() ? "" : " " + std::to_string(c.nums[0])));
    }
    // The soft AP's name comes from the station MAC at registration. Row 1
    // hops over every channel (no access point found); row 2 raises the soft
    // AP, so row 3 finds its work mode at the first poll and installs the
    // sniffer beside it without a mode change; row 4 (the sniffer's own
    // work mode) does not run.
    const std::vector<std::string> want = {"get_mac 0",         "set_work_mode 2", "all_ap_scan",
                                           "set_cur_channel 1", "set_work_mode 3", "ap_start",
                                           "set_cur_channel 6", "get_work_mode",   "sniffer_set 1"};
    EXPECT_EQ(radio, want);
    EXPECT_EQ(wifi_netcfg_sniffer_is_on(), 1);
    ASSERT_EQ(getWifiNetcfgFrameTransporter()->stop_transporter(), 0);
    EXPECT_EQ(getWifiNetcfgFrameSniffer()->stop(0), 0);
    EXPECT_EQ(netcfg_module_uninit(), 0);
}
