// The two link monitors (timer-message callbacks that nothing starts yet),
// run directly: how long a down link is tolerated, and how the station is
// joined again.
#include <string.h>

#include "gw_cntl_priv.h"
#include "lan_phone.h"
#include "linkage_lan.h"
#include "log_capture.h"
#include "status_env.h"

namespace status_test
{
namespace
{

class LinkMonitor : public StatusTest
{
   protected:
    void SetUp() override
    {
        StatusTest::SetUp();
        gw_wsm_s w = {};
        w.nc_tp = GW_NC_TP_APP_SET;
        strcpy(w.ssid, "home");
        strcpy(w.passwd, "secret-pass");
        gw_cntl_set_wsm(&w);
        set_wf_is_fast_conn_mode(0);
        // The LAN device base is not started here: no master is alive.
        ASSERT_EQ(lan_scene_linkage_master_is_alive(), 0);
        // Any count left by an earlier test ends at a healthy check.
        set_radio(WWM_STATION, WSS_GOT_IP);
        get_gw_cntl()->gw_wsm.nc_tp = GW_NC_TP_APP_SET;
        lan_phone::start_server();
        phone_check();
        wifi.forget();
    }
    void TearDown() override
    {
        lan_phone::stop_server();
        StatusTest::TearDown();
    }
    // One monitor run while a phone is connected on the LAN.
    void phone_check()
    {
        auto phone = lan_phone::connect();
        ASSERT_TRUE(lan_phone::wait_clients(1));
        __gw_connect_monitor__cb(nullptr);
        phone->close();
        ASSERT_TRUE(lan_phone::wait_clients(0));
    }
    // Runs the monitor n times; true when the last run reconnected and no
    // earlier one did.
    bool reconnects_at(int n)
    {
        for (int i = 1; i <= n; ++i) {
            __gw_connect_monitor__cb(nullptr);
            if (wifi.count("station_connect") != 0) {
                return i == n;
            }
        }
        return false;
    }
};

TEST_F(LinkMonitor, DownLinkReconnectsAfterItsLimit)
{
    struct Case {
        const char *name;
        u8 mode;
        u8 station;
        bool fast;
        int lan_clients;
        int runs;
    };
    const Case cases[] = {
        {"station without link", WWM_STATION, WSS_CONNECTING, false, 0, 60},
        {"soft AP only, fast-connect", WWM_STATIONAP, WSS_CONNECTING, true, 0, 10},
        {"linked but unused", WWM_STATION, WSS_GOT_IP, false, 0, 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wifi.forget();
        set_radio(c.mode, c.station);
        set_wf_is_fast_conn_mode(c.fast ? 1 : 0);
        EXPECT_TRUE(reconnects_at(c.runs));
        EXPECT_EQ(get_wf_is_fast_conn_mode(), 0) << "a reconnect leaves fast-connect mode";
        ASSERT_EQ(wifi.count("station_disconnect"), 1u);
        const auto joins = wifi.calls("station_connect");
        ASSERT_EQ(joins.size(), 1u);
        EXPECT_EQ(joins[0].texts, (std::vector<std::string>{"home", "secret-pass"}));
        EXPECT_EQ(wifi.count("ap_stop"), c.mode == WWM_STATIONAP ? 1u : 0u);
        if (c.mode == WWM_STATIONAP) {
            const auto modes = wifi.calls("set_work_mode");
            ASSERT_EQ(modes.size(), 1u);
            EXPECT_EQ(modes[0].nums[0], WWM_STATION);
        }
    }
}

TEST_F(LinkMonitor, UsedOrHealthyLinkResetsTheCount)
{
    set_radio(WWM_STATION, WSS_CONNECTING);
    for (int i = 0; i < 59; ++i) {
        __gw_connect_monitor__cb(nullptr);
    }
    set_radio(WWM_STATION, WSS_GOT_IP);
    phone_check();
    set_radio(WWM_STATION, WSS_CONNECTING);
    EXPECT_TRUE(reconnects_at(60)) << "a phone on the LAN keeps the link in use";
}

TEST_F(LinkMonitor, NewAccessPointReconnectsAtOnceAndFailuresAreLogged)
{
    vexo_test::LogCapture log;
    __gw_mod_common_ap_cb(nullptr);
    EXPECT_EQ(wifi.count("station_connect"), 1u);
    EXPECT_TRUE(log.wait_for("gw get new ap info(stat:6), reconnect!!"));

    wifi.queue_results("station_connect", {-10161});
    __gw_mod_common_ap_cb(nullptr);
    EXPECT_TRUE(log.wait_for("wf_station_connect has not found router(home)"));

    gw_wsm_s w = {};
    w.nc_tp = GW_NC_TP_APP_SET;
    gw_cntl_set_wsm(&w);
    wifi.forget();
    __gw_mod_common_ap_cb(nullptr);
    EXPECT_TRUE(log.wait_for("ssid null"));
    EXPECT_EQ(wifi.count("station_connect"), 0u);
    EXPECT_EQ(wifi.count("station_disconnect"), 1u);
}

}  // namespace
}  // namespace status_test
