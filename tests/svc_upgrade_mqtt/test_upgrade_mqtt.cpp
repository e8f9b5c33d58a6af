// The upgrade service over the real cloud message layer and broker: while
// the gateway upgrades the layer drops protocol-15 notices, once the
// interlock is released the next one reaches the service; and a download
// publishes its progress as protocol 16, which the cloud receives.
#include <gtest/gtest.h>

#include "download_support.h"
#include "gw_intf.h"
#include "http_test_server.h"
#include "log_capture.h"
#include "mqc_env.h"
#include "svc_upgrade_priv.h"
#include "upgrade_api.h"
#include "wait_until.h"

namespace upg_mqtt
{
namespace
{

using namespace mqc_test;
using vexo_test::wait_until;

class UpgradeMqtt : public CloudSuite
{
   protected:
    void SetUp() override
    {
        CloudSuite::SetUp();
        Gateway gw;
        gw.tls_mode = 0;
        gw.mq_url = "127.0.0.1:" + std::to_string(cloud_->port());
        set_gateway(gw);
        ASSERT_EQ(vexo_svc_upgrade_init(nullptr, nullptr), 0);
        ASSERT_EQ(vexo_svc_upgrade_active(), 0);
        ASSERT_TRUE(start_session());
    }
};

TEST_F(UpgradeMqtt, NoticesWaitForTheInterlockAndThenArrive)
{
    vexo_test::LogCapture log;
    set_gw_ext_stat(GW_EXT_STAT_GW_UPGRADING);
    ASSERT_GT(cloud_->cloud.publish_command(kDevId, 15, R"({"firmwareType":0})"), 0);
    ASSERT_TRUE(log.wait_for("gw at upgrade stat"));
    EXPECT_EQ(log.count("Rev Upgrade Cmd"), 0);
    // The finding ends (here: the host refuses) and the gateway is normal.
    const fw_ug_info_s fw{};
    (void)vexo_svc_upgrade_refuse(&fw, nullptr);
    ASSERT_EQ(get_gw_ext_stat(), GW_EXT_STAT_NORMAL);
    ASSERT_GT(cloud_->cloud.publish_command(kDevId, 15, R"({"firmwareType":0})"), 0);
    ASSERT_TRUE(log.wait_for("Rev Upgrade Cmd"));
    // Without a cloud API here the check fails: reported, and normal again.
    ASSERT_TRUE(wait_until([] { return get_gw_ext_stat() == GW_EXT_STAT_NORMAL; }));
}

TEST_F(UpgradeMqtt, DownloadProgressReachesTheCloudAsProtocolSixteen)
{
    vexo_test::HttpTestServer server;
    const std::string file = upg_test::firmware_file(200000);
    server.set_handler([&](const vexo_test::HttpTestRequest &req) {
        vexo_test::HttpTestReply r = vexo_test::serve_range(file, req);
        r.one_byte_writes = false;
        return r;
    });
    upg_test::Sink s;
    const fw_ug_info_s fw = upg_test::make_fw(server.url("/f.bin"), 200000,
                                              upg_test::expected_hmac_hex(file, kSecKey, true), 5);
    ASSERT_EQ(vexo_svc_upgrade_start("sub0000042", &fw, upg_test::Sink::data_cb, &s, upg_test::Sink::notify_cb, 1,
                                     1024),
              0);
    ASSERT_TRUE(wait_until([&] { return s.ended.load(); }, 60000));
    EXPECT_EQ(s.result.load(), 0);
    ASSERT_TRUE(wait_until([&] { return !cloud_sim::progress_reports(cloud_->records()).empty(); }));
    for (const auto &p : cloud_sim::progress_reports(cloud_->records())) {
        EXPECT_EQ(p.dev_id, kDevId);
        EXPECT_EQ(p.cid, "sub0000042");
        EXPECT_EQ(p.firmware_type, 5);
        EXPECT_LE(std::stoi(p.progress), 98);
    }
}

}  // namespace
}  // namespace upg_mqtt
