// The wired-network shims over a fake host wired table, and without one.
#include <gtest/gtest.h>

#include <cstring>

#include "bnw.h"
#include "fake_host_tables.h"
#include "platform_tables.h"

namespace {

using vexo_test::FakeWired;
using vexo_test::WiredState;

// Runs the bnw calls against a shared fake host table and compares their return codes, their
// outputs and the arguments the fake recorded. The fixture readies the platform and resets the
// fake before each test, then uninstalls it, and a test that wants the host present installs it
// itself. The fake is one instance for the whole process, so without the reset a state or forced
// result could leak into the next test.
class Bnw : public ::testing::Test {
protected:
    void SetUp() override
    {
        vexo_test::ensure_platform();
        wired().reset();
    }
    void TearDown() override { wired().uninstall(); }
    static FakeWired &wired() { return FakeWired::instance(); }
};

TEST_F(Bnw, WithoutAWiredTable)
{
    wired().uninstall();
    nw_ip_s ip{};
    nw_mac_s mac{};
    s8 rssi = 0;
    bool online = false;
    EXPECT_EQ(bnw_get_ip(&ip), -256);
    EXPECT_EQ(bnw_get_mac(&mac), -256);
    EXPECT_EQ(bnw_set_mac(&mac), -256);
    EXPECT_EQ(bnw_set_station_connect("s", "p"), -256);
    EXPECT_EQ(bnw_station_get_conn_ap_rssi(&rssi), -256);
    EXPECT_EQ(bnw_if_wired_connect_net(&online), -256);
    // These two return bool and have no room for -256, so a missing table reads as false.
    EXPECT_FALSE(bnw_need_wifi_cfg());
    EXPECT_FALSE(bnw_station_conn());
}

TEST_F(Bnw, ForwardsToTheHost)
{
    WiredState s;
    std::strcpy(s.ip.ip, "192.0.2.10");
    std::strcpy(s.ip.mask, "255.255.255.0");
    std::strcpy(s.ip.gw, "192.0.2.1");
    s.mac = nw_mac_s{{2, 0, 0x5e, 1, 2, 3}};
    s.rssi = -61;
    s.internet = true;
    s.need_wifi_cfg = true;
    s.station_conn = true;
    wired().set_state(s);
    wired().install();

    nw_ip_s ip{};
    ASSERT_EQ(bnw_get_ip(&ip), 0);
    EXPECT_STREQ(ip.ip, "192.0.2.10");
    EXPECT_STREQ(ip.gw, "192.0.2.1");
    nw_mac_s mac{};
    ASSERT_EQ(bnw_get_mac(&mac), 0);
    EXPECT_EQ(std::memcmp(mac.mac, s.mac.mac, 6), 0);
    s8 rssi = 0;
    ASSERT_EQ(bnw_station_get_conn_ap_rssi(&rssi), 0);
    EXPECT_EQ(rssi, -61);
    bool online = false;
    ASSERT_EQ(bnw_if_wired_connect_net(&online), 0);
    EXPECT_TRUE(online);
    EXPECT_TRUE(bnw_need_wifi_cfg());
    EXPECT_TRUE(bnw_station_conn());

    // The write direction: the fake still holds 2, 0, 0x5e, 1, 2, 3, so a shim that returned 0
    // without forwarding would fail the comparison.
    const nw_mac_s other{{2, 9, 8, 7, 6, 5}};
    EXPECT_EQ(bnw_set_mac(&other), 0);
    EXPECT_EQ(std::memcmp(wired().state().mac.mac, other.mac, 6), 0);
    EXPECT_EQ(bnw_set_station_connect("home", "pw"), 0);
    EXPECT_EQ(wired().calls("wifi_set_station_connect")[0].texts, (std::vector<std::string>{"home", "pw"}));
}

TEST_F(Bnw, HostResultsComeThroughAndNullIpIsRefused)
{
    wired().install();
    // The call count of zero shows that null is turned away before the host is asked.
    EXPECT_EQ(bnw_get_ip(nullptr), -2);
    EXPECT_EQ(wired().count("get_ip"), 0u);

    wired().set_result("if_connect_internet", -5);
    bool online = false;
    EXPECT_EQ(bnw_if_wired_connect_net(&online), -5);
    // The queued -9 serves one call; the next finds the queue used up and gets 0.
    wired().queue_results("get_mac", {-9});
    nw_mac_s mac{};
    EXPECT_EQ(bnw_get_mac(&mac), -9);
    EXPECT_EQ(bnw_get_mac(&mac), 0);
    EXPECT_FALSE(bnw_station_conn());
}

// A host built with a byte-wide truth type answers "true" with any non-zero
// byte; the shims still give exactly 1.
u8 answer_five() { return 5; }

TEST_F(Bnw, AnyNonZeroHostAnswerIsOne)
{
    static os_wired_intf_s table{};
    using Truth = bool (*)(void);
    // GCC's cast-function-type warning accepts void (*)(void) as an intermediate type, hence the
    // two casts.
    table.station_conn = reinterpret_cast<Truth>(reinterpret_cast<void (*)(void)>(answer_five));
    table.wifi_need_cfg = table.station_conn;
    vexo_test::install_table(INTF_WIRED, &table);

    for (const auto shim : {bnw_station_conn, bnw_need_wifi_cfg}) {
        const bool answer = shim();
        u8 raw = 0;
        // Copies the stored byte, since a compiler may assume that a bool holds 0 or 1 and so hide
        // a leftover 5.
        std::memcpy(&raw, &answer, 1);
        EXPECT_EQ(raw, 1u);
    }
    vexo_test::restore_table(INTF_WIRED);
}

}  // namespace
