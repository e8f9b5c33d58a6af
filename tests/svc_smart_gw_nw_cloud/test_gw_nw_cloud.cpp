// The aggregate network status while the gateway's MQTT session to the
// cloud stand-in's broker is up, over the fake Wi-Fi and wired tables.
#include <gtest/gtest.h>

#include "atomic_field.h"
#include "fake_host_tables.h"
#include "gw_intf.h"
#include "mqc_env.h"

namespace
{

using vexo_test::FakeWifi;
using vexo_test::FakeWired;

class NwCloud : public mqc_test::CloudSuite
{
   protected:
    // Points the gateway at the local broker and opens the session before it takes over the
    // interfaces. The fakes are reset and installed last, so each test begins from their default
    // state.
    void SetUp() override
    {
        CloudSuite::SetUp();
        mqc_test::Gateway gw;
        gw.tls_mode = 0;
        // The broker's port is known once the base class has set up, so the address is built here
        // and handed over before the session starts.
        gw.mq_url = "127.0.0.1:" + std::to_string(cloud_->port());
        mqc_test::set_gateway(gw);
        ASSERT_TRUE(mqc_test::start_session());
        gw_nw_status_set_override(-1);  // the interfaces' own answer
        FakeWifi::instance().reset();
        FakeWifi::instance().install();
        FakeWired::instance().reset();
        FakeWired::instance().install();
        gw_cntl_lock();
        // A closed pairing type, so that no pairing in progress influences the status.
        get_gw_cntl()->gw_wsm.nc_tp = GW_NC_TP_SMART_CLOSED;
        gw_cntl_unlock();
    }
    void TearDown() override
    {
        FakeWifi::instance().uninstall();
        FakeWired::instance().uninstall();
        // Tests leave the interface of their last row behind; the wired one is put back for
        // whatever runs next.
        vexo::field_store(&get_gw_cntl()->current_net, static_cast<u8>(GW_CUR_NET_WIRED));
        CloudSuite::TearDown();
    }
};

TEST_F(NwCloud, CloudLinkCountsOnTheInterfaceInUse)
{
    struct Case {
        const char *name;
        u8 current_net;
        wifi_work_mode_e mode;
        wifi_station_stat_e station;
        u32 wired;
        u8 expected;
    };
    // The session stays up in all rows, so what changes the answer is the link of the interface in
    // use. Row three has Wi-Fi in use without a link and is offline, although the wired link and
    // the session are up; the last row shows the reverse.
    const Case cases[] = {
        {"wifi cloud connected (7)", 1, WWM_STATION, 6, 0, GW_NW_CLOUD},
        {"wifi cloud connected beside the soft AP (8)", 1, WWM_STATIONAP, 6, 0, GW_NW_CLOUD},
        {"wifi station without link, wired up", 1, WWM_STATION, 1, 1, GW_NW_OFFLINE},
        {"wired link up", 0, WWM_LOWPOWER, 0, 1, GW_NW_CLOUD},
        {"wired link down, wifi cloud connected", 0, WWM_STATION, 6, 0, GW_NW_OFFLINE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vexo::field_store(&get_gw_cntl()->current_net, c.current_net);
        // Starts from the fake's present state and replaces the mode and link, as each row must
        // set both itself.
        auto wifi = FakeWifi::instance().state();
        wifi.mode = c.mode;
        wifi.station = c.station;
        FakeWifi::instance().set_state(wifi);
        auto wired = FakeWired::instance().state();
        wired.station_conn = c.wired != 0;
        FakeWired::instance().set_state(wired);
        EXPECT_EQ(get_gw_nw_status(), c.expected);
    }
}

}  // namespace
