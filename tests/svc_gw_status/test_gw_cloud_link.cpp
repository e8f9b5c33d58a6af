// The statuses that need a cloud session, on a real broker: cloud connected
// with and without the soft AP, the wired cloud status, the record of a lost
// cloud link, and the rules download that every connection asks for.
#include <mutex>
#include <utility>
#include <vector>

#include "fake_host_tables.h"
#include "log_capture.h"
#include "log_seq_probe.h"
#include "mqc_env.h"
#include "scene_linkage.h"
#include "status_env.h"
#include "wait_until.h"

namespace status_test
{
namespace
{

using vexo_test::wait_until;

class CloudLink : public mqc_test::CloudSuite
{
   protected:
    void SetUp() override
    {
        mqc_test::CloudSuite::SetUp();
        wifi.reset();
        wifi.install();
        wired.reset();
        wired.install();
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        set_pairing(GW_NC_TP_APP_SET, 0);
        // The linkage module runs (without stored rules), so the rule
        // download that a connection asks for is scheduled for real.
        ASSERT_EQ(scene_linkage_module_init(), 0);
    }
    void TearDown() override
    {
        scene_linkage_module_uninit();
        wifi.uninstall();
        wired.uninstall();
        mqc_test::CloudSuite::TearDown();
    }
    vexo_test::FakeWifi &wifi = vexo_test::FakeWifi::instance();
    vexo_test::FakeWired &wired = vexo_test::FakeWired::instance();
};

u8 wifi_status()
{
    u8 st = 0xEE;
    EXPECT_EQ(get_wf_gw_nw_status(&st), 0);
    return st;
}

TEST_F(CloudLink, SessionGivesCloudStatusesAndALostLinkIsRecorded)
{
    mqc_test::Gateway gw;
    gw.tls_mode = 0;
    gw.mq_url = "127.0.0.1:" + std::to_string(cloud_->port());
    mqc_test::set_gateway(gw);
    vexo_test::LogCapture rules_log;
    ASSERT_TRUE(mqc_test::start_session());
    EXPECT_TRUE(rules_log.wait_for("scene_linkage_update_from_server linkage_type:0 delaymS:3000"))
        << "the connection hook asks for the rules";

    set_radio(WWM_STATIONAP, WSS_GOT_IP);
    EXPECT_EQ(wifi_status(), 8);
    set_radio(WWM_STATION, WSS_GOT_IP);
    EXPECT_EQ(wifi_status(), 7);
    auto s = wired.state();
    s.station_conn = true;
    wired.set_state(s);
    u8 base = 0;
    EXPECT_EQ(get_base_gw_nw_status(&base), 0);
    EXPECT_EQ(base, 2);

    vexo_test::LogSeqProbe seq;
    set_radio(WWM_STATION, WSS_CONNECTING);
    EXPECT_EQ(wifi_status(), 5);
    EXPECT_TRUE(vexo_test::wait_until([&] { return seq.netcfg_count("20:7 | 21:5]") == 1; }));
    EXPECT_EQ(wifi_status(), 5);
    EXPECT_EQ(seq.netcfg_count("21:"), 1) << "recorded once, when the link was lost";
}

}  // namespace
}  // namespace status_test
