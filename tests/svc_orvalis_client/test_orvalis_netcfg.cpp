// The first-mode client as a pairing method of the registry, with the real
// frame sniffer and channel transporter over the fake radio.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "fake_host_tables.h"
#include "log_capture.h"
#include "netcfg_module.h"
#include "orvalis_client.h"
#include "role_env.h"
#include "vexo_guard.h"
#include "wifi_netcfg_frame_sniffer.h"
#include "wait_until.h"

namespace
{

using namespace orv_test;
namespace wire = vexo_test::orv_wire;

const u8 kServer[6] = {0x02, 0xAB, 0, 0, 0, 9};

i32 ignore_finish(const netcfg_cred_s *, u32)
{
    return 0;
}

class OrvalisNetcfg : public RoleTest
{
   protected:
    void SetUp() override
    {
        RoleTest::SetUp();
        auto &wifi = vexo_test::FakeWifi::instance();
        auto st = wifi.state();
        wifi_ap_info_s a{}, b{};
        a.channel = 1;
        b.channel = 11;
        b.bssid[0] = 1;
        st.aps = {a, b};
        wifi.set_state(st);
    }
};

TEST_F(OrvalisNetcfg, RegisteredOnceStartsStopsAndStartsAgain)
{
    auto &wifi = vexo_test::FakeWifi::instance();
    ASSERT_EQ(netcfg_module_init(1, nullptr, nullptr, 0), 0);
    ASSERT_EQ(orvalis_netcfg_init(), 0);
    EXPECT_EQ(orvalis_netcfg_init(), -2);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        vexo_test::LogCapture logs;
        if (round > 0) {
            // The radio is prepared once per process; the stop switched the
            // sniffer off, and pairing switches it on again.
            ASSERT_EQ(WifiNetcfgFrameSnifferEnable(), 0);
        }
        ASSERT_EQ(netcfg_start(ORVALIS_NETCFG_TYPE, ignore_finish, nullptr), 0);
        // The start runs on the module's thread; the client exists before
        // the sniffer hands it frames, so the start's own last line counts.
        char started[32];
        snprintf(started, sizeof started, "start 0x%x ret:0", static_cast<unsigned>(ORVALIS_NETCFG_TYPE));
        ASSERT_TRUE(logs.wait_for(started));
        ASSERT_NE(orvalis_ctx().client.load(), nullptr);
        // The sniffer's mode handler polls the work mode on the tick.
        for (int i = 0; i < 200 && wifi.state().sniffer == nullptr; ++i) {
            advance(100, 100);
        }
        sniffer_cb air = wifi.state().sniffer;
        ASSERT_NE(air, nullptr) << "the pairing sniffer is on";
        // The server's beacon reaches the client through the pairing sniffer;
        // the client locks the channel and tunes to the server.
        const wire::Bytes b = wire::beacon(kServer, 7, "", wire::beacon_body(30));
        air(b.data(), static_cast<u16>(b.size()), -40);
        EXPECT_EQ(logs.count("orvalis client lock channel:7"), 1);
        EXPECT_EQ(wifi.state().channel, 7);
        advance(2000);
        EXPECT_EQ(wifi.state().channel, 7) << "the hopping stays locked";

        ASSERT_EQ(netcfg_stop(ORVALIS_NETCFG_TYPE), 0);
        ASSERT_TRUE(vexo_test::wait_until([] { return orvalis_ctx().client.load() == nullptr; }));
        settle();
        EXPECT_EQ(wifi.count("set_lp_mode"), 0u) << "the method takes no hold and gives none back";
    }
}

}  // namespace
