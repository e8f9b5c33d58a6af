// The upgrade interlock: after every way a silent finding can end (the
// platform refuses the OTA start, another download holds the slot, nobody
// receives the record, the host ignores it, the host refuses it, a
// sub-device's host ignores it) the gateway is normal again, so the cloud
// message layer and the LAN take commands, and the next notice goes on.
#include <gtest/gtest.h>

#include "download_support.h"
#include "http_test_server.h"
#include "svc_upgrade_priv.h"
#include "upgrade_env.h"
#include "wait_until.h"

namespace upg_test
{
namespace
{

using cloud_sim::Firmware;
using vexo_test::wait_until;

std::string silent_answer(int type)
{
    Firmware f;
    f.url = "http://127.0.0.1:9/none.bin";
    f.size = "1000";
    f.hmac = std::string(64, 'b');
    f.version = "3.0.0";
    f.type = type;
    return cloud_sim::firmware_result(f);
}

class UpgradeInterlock : public UpgradeTest
{
   protected:
    void SetUp() override
    {
        UpgradeTest::SetUp();
        TestOta::get().reset();
        TestOta::install();
    }
    void TearDown() override
    {
        ASSERT_EQ(vexo_svc_upgrade_init(on_gw_saved(), on_dev_saved()), 0);
        UpgradeTest::TearDown();
        TestOta::uninstall();
    }
    // The host callbacks the fixture started the service with.
    static gw_ug_inform_cb on_gw_saved();
    static dev_ug_inform_cb on_dev_saved();

    // A silent finding for the gateway.
    void gw_finding(int type = 0)
    {
        script(cloud_sim::kUpgradeSilentGetApi, silent_answer(type), 1);
        detect_now();
    }
    // The next notice reaches the cloud call.
    void next_notice_goes_on()
    {
        EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_NORMAL);
        const int before = count(cloud_sim::kUpgradeGetApi);
        ASSERT_EQ(notice(R"({"firmwareType":1})"), 0);
        settle();
        EXPECT_EQ(count(cloud_sim::kUpgradeGetApi), before + 1);
        EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_NORMAL);
    }
    std::string last_status() const
    {
        const auto b = bodies(cloud_sim::kUpgradeStatusApi);
        return b.empty() ? "" : b.back();
    }
};

// The fixture's own callbacks, read back by starting again with them: the
// service keeps the last ones given, so the suite records what it gave.
gw_ug_inform_cb g_gw_cb = nullptr;
dev_ug_inform_cb g_dev_cb = nullptr;

void record_gw(const fw_ug_info_s *fw)
{
    seen().add_gw({*fw, get_gw_ext_stat()});
    if (g_on_gw) {
        g_on_gw(fw);
    }
}

void record_dev(const char *id, const fw_ug_info_s *fw)
{
    seen().add_dev({id, *fw, get_gw_ext_stat()});
    if (g_on_dev) {
        g_on_dev(id, fw);
    }
}

gw_ug_inform_cb UpgradeInterlock::on_gw_saved()
{
    return record_gw;
}

dev_ug_inform_cb UpgradeInterlock::on_dev_saved()
{
    return record_dev;
}

TEST_F(UpgradeInterlock, OtaStartFailing)
{
    ASSERT_EQ(vexo_svc_upgrade_register_pre_cb(vexo::upgrade::builtin_pre_cb), 0);
    TestOta::get().start_result = -1;
    gw_finding(0);
    EXPECT_EQ(TestOta::get().starts.size(), 1u);
    EXPECT_FALSE(vexo::upgrade::download_running());
    EXPECT_EQ(last_status(), R"({"type":0,"upgradeStatus":4})");
    EXPECT_TRUE(seen().gw().empty());
    next_notice_goes_on();
}

TEST_F(UpgradeInterlock, StartRefusedWhileAnotherDownloadRuns)
{
    vexo_test::HttpTestServer server;
    const std::string file = firmware_file(50000);
    server.set_handler([&](const vexo_test::HttpTestRequest &req) { return vexo_test::serve_range(file, req); });
    Sink held;
    held.hold = true;
    const fw_ug_info_s other = make_fw(server.url("/f.bin"), 50000, expected_hmac_hex(file, api_test::kSecKey, 1));
    ASSERT_EQ(vexo_svc_upgrade_start("sub0000007", &other, Sink::data_cb, &held, Sink::notify_cb, 0, 0), 0);
    held.wait_held();
    ASSERT_EQ(vexo_svc_upgrade_register_pre_cb(vexo::upgrade::builtin_pre_cb), 0);
    // Silent detection waits for the running download; a notice does not.
    script(cloud_sim::kUpgradeGetApi, silent_answer(0), 1);
    ASSERT_EQ(notice(R"({"firmwareType":0})"), 0);
    settle();
    // The platform's OTA table is not opened under the running download.
    EXPECT_TRUE(TestOta::get().starts.empty());
    EXPECT_EQ(last_status(), R"({"type":0,"upgradeStatus":4})");
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_NORMAL);
    held.release();
    ASSERT_TRUE(wait_until([&] { return held.ended.load(); }, 60000));
    EXPECT_EQ(held.result.load(), 0);
    ASSERT_TRUE(wait_until([] { return !vexo::upgrade::download_running(); }));
    next_notice_goes_on();
}

TEST_F(UpgradeInterlock, NoReceiver)
{
    ASSERT_EQ(vexo_svc_upgrade_init(nullptr, nullptr), 0);
    gw_finding(2);
    EXPECT_TRUE(seen().gw().empty());
    next_notice_goes_on();
}

TEST_F(UpgradeInterlock, IgnoredFindingEndsWhenTheGuardFires)
{
    vexo_test::ScopedSetting guard("upgrade.finding_guard_s", "600");
    gw_finding(2);  // the host's callback returns without a word
    ASSERT_EQ(seen().gw().size(), 1u);
    EXPECT_EQ(seen().gw()[0].ext_stat, GW_EXT_STAT_GW_UPGRADING);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_GW_UPGRADING);
    advance_ms(599000);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_GW_UPGRADING);
    advance_ms(1000);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_NORMAL);
    EXPECT_TRUE(seen().has_item(13, -1));
    next_notice_goes_on();
}

TEST_F(UpgradeInterlock, LateStartAfterTheGuardStillWorks)
{
    gw_finding(2);
    advance_ms(600000);
    ASSERT_EQ(get_gw_ext_stat(), GW_EXT_STAT_NORMAL);
    vexo_test::HttpTestServer server;
    const std::string file = firmware_file(3000);
    server.set_handler([&](const vexo_test::HttpTestRequest &req) { return vexo_test::serve_range(file, req); });
    Sink s;
    fw_ug_info_s fw = seen().gw().at(0).fw;
    fw = make_fw(server.url("/f.bin"), 3000, expected_hmac_hex(file, api_test::kSecKey, 0), fw.tp);
    ASSERT_EQ(vexo_svc_upgrade_start(nullptr, &fw, Sink::data_cb, &s, Sink::notify_cb, 0, 0), 0);
    ASSERT_TRUE(wait_until([&] { return s.ended.load(); }, 60000));
    EXPECT_EQ(s.result.load(), 0);
}

TEST_F(UpgradeInterlock, Refusal)
{
    g_on_gw = [](const fw_ug_info_s *fw) { EXPECT_EQ(vexo_svc_upgrade_refuse(fw, nullptr), 0); };
    gw_finding(2);
    EXPECT_EQ(last_status(), R"({"type":2,"upgradeStatus":4})");
    next_notice_goes_on();
    // The guard was answered: it does not fire later.
    advance_ms(600000);
    EXPECT_FALSE(seen().has_item(13, -1));
}

TEST_F(UpgradeInterlock, IgnoredSubDeviceFinding)
{
    bind_sub("subA000001", "sa", kSilent, true);
    g_on_gw = [](const fw_ug_info_s *fw) { EXPECT_EQ(vexo_svc_upgrade_refuse(fw, nullptr), 0); };
    script(cloud_sim::kUpgradeSilentGetApi, silent_answer(4), 2);
    detect_now();
    ASSERT_EQ(seen().dev().size(), 1u);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_DEV_UPGRADING);
    advance_ms(600000);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_NORMAL);
    next_notice_goes_on();
}

}  // namespace
}  // namespace upg_test
