// The radio preparation of Wi-Fi start mode 0 (soft-AP pairing alone), in a
// process of its own since it runs once per process, and in a network
// namespace of its own since the receiver takes UDP 6669.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fake_host_tables.h"
#include "netcfg_module.h"
#include "private_lan.h"
#include "runtime_base.h"
#include "uni_module.h"
#include "wait_until.h"
#include "wifi_netcfg_frame_sniffer.h"
#include "wifi_netcfg_frame_transporter.h"

using namespace vexo_test;

TEST(SoftApPairingRadio, RaisesTheSoftApWithoutHoppingOrSniffing)
{
    enter_private_lan("srv0", "srv1");
    start_runtime_base();
    ASSERT_EQ(cmmod_init(), 0);
    static std::atomic<bool> drained{false};
    msg_id drain = 0;
    ASSERT_EQ(cmmod_reg_msgcb([](msg_entry_s *) { drained = true; }, &drain), 0);
    auto &wifi = FakeWifi::instance();
    wifi.reset();
    wifi.install();
    ASSERT_EQ(netcfg_module_init(0, "gw", nullptr, 1), 0);
    netcfg_finish_cb finish = [](const netcfg_cred_s *, u32) { return 0; };
    ASSERT_EQ(netcfg_start(NETCFG_AP, finish, nullptr), 0);
    ASSERT_EQ(cmmod_post_msg(drain, nullptr, 0), 0);
    ASSERT_TRUE(wait_until([] { return drained.load(); }));
    std::vector<std::string> radio;
    for (const auto &c : wifi.all_calls()) {
        radio.push_back(c.slot + (c.nums.empty() ? "" : " " + std::to_string(c.nums[0])));
    }
    // The name from the station MAC at registration, then only the soft
    // AP's row of the table: no scan, no hopping, no sniffer.
    EXPECT_EQ(radio, (std::vector<std::string>{"get_mac 0", "set_work_mode 3", "ap_start"}));
    EXPECT_EQ(netcfg_module_get_handler(NETCFG_AP)->started, 1);
    EXPECT_EQ(wifi_netcfg_sniffer_is_on(), 0);
    EXPECT_EQ(getWifiNetcfgFrameTransporter()->stop_transporter(), -23) << "not hopping";
    EXPECT_EQ(netcfg_stop(0), 0);
    EXPECT_EQ(netcfg_module_uninit(), 0);
}
