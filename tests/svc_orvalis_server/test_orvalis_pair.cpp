// A library server and a library client in one process, over a radio that
// the test carries on a thread of its own: every frame one role sends
// reaches the other's receiver (the server's management-frame receiver, the
// client's pairing sniffer), with the cloud stand-in checking the client.
#include <gtest/gtest.h>

#include <cstring>

#include "api_env.h"
#include "orvalis_air.h"
#include "orvalis_idle_radio.h"
#include "fake_host_tables.h"
#include "gw_intf.h"
#include "log_capture.h"
#include "orvalis_client.h"
#include "orvalis_frame_builder.h"
#include "svc_orvalis.h"
#include "sys_timer.h"
#include "uni_module.h"
#include "wait_until.h"

namespace
{

using vexo_test::wait_until;

const u8 kMac[6] = {0x02, 0x77, 0, 0, 0, 1};

class OrvalisPair : public api_test::CloudApiTest
{
   protected:
    static void SetUpTestSuite()
    {
        CloudApiTest::SetUpTestSuite();
        ASSERT_EQ(system_timer_init(), 0);
        ASSERT_EQ(cmmod_init(), 0);
    }
    void SetUp() override
    {
        CloudApiTest::SetUp();
        vexo_test::orvalis_forget_finishes();
        vexo_test::fake_wifi_station(kMac, 6);
        vexo_test::orvalis_online_gateway("pair-router", "PAIRPASS-marker");
        gw_desc_if_s di = {};
        gw_cntl_copy_desc_if(&di);
        strcpy(di.product_key, "pk0123456789abcd");
        gw_cntl_set_desc_if(&di);
    }
    void TearDown() override
    {
        vexo_test::fake_wifi_set_send_hook({});
        orvalis_uninit();
        if (orvalis_server_stop_discovery() != 0) {
            orvalis_server_second_start(120, nullptr, nullptr);
            orvalis_server_stop_discovery();
        }
        gw_nw_status_set_override(-1);
        CloudApiTest::TearDown();
    }
};

TEST_F(OrvalisPair, ServerHandsTheRouterToTheClient)
{
    vexo_test::LogCapture logs;
    const vexo_test::OrvalisAir air;
    auto &radio = vexo_test::orvalis_idle_radio();
    ASSERT_EQ(orvalis_init(vexo_test::orvalis_lock_granted, vexo_test::orvalis_record_finish, &radio.sniffer,
                           &radio.transporter),
              0);
    cJSON *msg = cJSON_Parse(R"({"data":{"devConfig":"start","serverTimeout":120,"clientTimeout":30,"token":"TOKpair1"}})");
    ASSERT_EQ(orvalis_server_mqc_handle(msg), 0);
    cJSON_Delete(msg);
    ASSERT_TRUE(wait_until([] { return !vexo_test::orvalis_finishes().empty(); }, 60000));
    const auto finished = vexo_test::orvalis_finishes();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].type, 4u);
    EXPECT_STREQ(finished[0].cred.ssid, "pair-router");
    EXPECT_STREQ(finished[0].cred.passwd, "PAIRPASS-marker");
    EXPECT_STREQ(finished[0].cred.token, "TOKpair1");
    EXPECT_EQ(logs.count("orvalis client config timeout:32 s"), 1) << "the advertised client timeout";
    EXPECT_EQ(count("vexo.device.fa.config.get"), 1);
    // No secret of the exchange in any line.
    for (const char *secret : {"PAIRPASS-marker", "TOKpair1", "AUTHKEY-marker"}) {
        EXPECT_EQ(logs.count(secret), 0) << secret;
    }
}

}  // namespace
