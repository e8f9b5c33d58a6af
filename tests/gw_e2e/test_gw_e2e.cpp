// The whole gateway in one process, started the way a host starts it: the
// library, the gateway with its wired table, a pairing token, then
// discovery, activation, the MQTT session, a cloud command answered by a
// report, a cloud query answered, and the session surviving a broker that
// stops and comes back. The cloud is the stand-in over real HTTPS and a real
// mosquitto that checks the device's password; the host only records what
// the library calls back.
//
// The library's state lives for the whole process and a started gateway
// cannot start twice, so the road is one test whose stages build on each
// other.
#include "gw_road.h"

namespace gw_e2e_test
{
namespace
{

TEST(GatewayRoad, PairsActivatesConnectsAndServesTheCloud)
{
    Road road;
    road.start_cloud();
    if (HasFatalFailure()) {
        return;
    }
    cloud_sim::Broker &broker = road.broker;
    cloud_sim::CloudSim &sim = *road.sim;
    cloud_sim::MqttCloud &cloud = road.cloud;
    road.start_host();
    if (HasFatalFailure()) {
        return;
    }

    // Activated and connected: state 1 (stored) before 3 (activated), the
    // network status from LAN only to connected to the cloud.
    ASSERT_TRUE(g_host.wait([] { return count_of(g_host.states, 3) > 0 && count_of(g_host.nw, 2) > 0; }))
        << "states " << ::testing::PrintToString(g_host.states) << " network "
        << ::testing::PrintToString(g_host.nw);
    {
        std::lock_guard<std::mutex> lock(g_host.mu);
        ASSERT_GE(g_host.states.size(), 2u);
        EXPECT_EQ(g_host.states[0], 1);
        EXPECT_EQ(g_host.states[1], 3);
        EXPECT_EQ(count_of(g_host.states, 3), 1u) << ::testing::PrintToString(g_host.states);
        ASSERT_GE(g_host.nw.size(), 2u);
        EXPECT_EQ(g_host.nw[0], 1);
        EXPECT_EQ(g_host.nw[1], 2);
    }
    EXPECT_EQ(vexo_iot_get_active_stat(), GW_WSM_ACTIVATED);
    EXPECT_STREQ(vexo_iot_get_gw_id(), kDevId);

    // What the gateway stored, as the cloud handed it out.
    gw_wsm_s wsm{};
    ASSERT_EQ(wd_gw_wsm_read(&wsm), 0);
    EXPECT_EQ(wsm.stat, GW_WSM_ACTIVATED);
    EXPECT_STREQ(wsm.token, kToken);
    EXPECT_STREQ(wsm.region, kRegion);
    gw_actv_if_s ai{};
    ASSERT_EQ(wd_gw_actv_if_read(&ai), 0);
    EXPECT_STREQ(ai.key, kSecKey);
    EXPECT_STREQ(ai.lckey, kLocalKey);
    EXPECT_NE(std::string(ai.mq_url.addr).find(std::to_string(broker.port())), std::string::npos)
        << ai.mq_url.addr;
    gw_desc_if_s di{};
    ASSERT_EQ(wd_gw_desc_if_read(&di), 0);
    EXPECT_STREQ(di.id, kDevId);
    EXPECT_STREQ(di.product_key, kProductKey);
    EXPECT_STREQ(di.sw_ver, "1.0.0");

    // The activation request as the stand-in verified it: signed with the
    // product's auth key and carrying the token.
    int activations = 0;
    for (const auto &rec : sim.envelopes()) {
        if (rec.api != "vexo.device.active") {
            continue;
        }
        ++activations;
        EXPECT_EQ(rec.refused, "");
        EXPECT_EQ(rec.key_kind, cloud_sim::KeyKind::kAuthKey);
        EXPECT_EQ(rec.uuid, kUuid);
        EXPECT_NE(rec.body.find(kToken), std::string::npos) << rec.body;
    }
    EXPECT_EQ(activations, 1);

    // The broker took the device's login against its password file.
    ASSERT_TRUE(vexo_test::wait_until([&] { return broker.log_text().find(kDevId) != std::string::npos; }));
    EXPECT_NE(broker.log_text().find(std::string("u'") + kDevId + "'"), std::string::npos) << broker.log_text();

    // A cloud command reaches the host with its values; the host's report of
    // them arrives decoded at the cloud.
    ASSERT_GE(cloud.publish_command(kDevId, 5, std::string(R"({"devId":")") + kDevId + R"(","dps":{"1":true,"2":37}})"),
              0);
    ASSERT_TRUE(g_host.wait([] { return !g_host.commands.empty(); }));
    {
        std::lock_guard<std::mutex> lock(g_host.mu);
        const Command &c = g_host.commands[0];
        EXPECT_TRUE(c.cid.empty() || c.cid == kDevId) << c.cid;
        ASSERT_EQ(c.dps.size(), 2u);
        EXPECT_EQ(c.dps[0].dpid, 1);
        EXPECT_EQ(c.dps[0].type, PROP_BOOL);
        EXPECT_TRUE(c.dps[0].value.dp_bool);
        EXPECT_EQ(c.dps[1].dpid, 2);
        EXPECT_EQ(c.dps[1].type, PROP_VALUE);
        EXPECT_EQ(c.dps[1].value.dp_value, 37);
    }
    ASSERT_TRUE(vexo_test::wait_until([&] { return reported(cloud, R"({"dps":{"1":true,"2":37}})"); }))
        << ::testing::PrintToString(reports(cloud).size());

    // A cloud DP query reaches the host, whose answer arrives marked.
    ASSERT_GE(cloud.publish_command(kDevId, 31, R"({"dpId":[2]})"), 0);
    ASSERT_TRUE(g_host.wait([] { return !g_host.queries.empty(); }));
    {
        std::lock_guard<std::mutex> lock(g_host.mu);
        EXPECT_EQ(g_host.queries[0].dpids, std::vector<u8>{2});
    }
    const obj_dp_s answer[] = {value_dp(2, 55)};
    ASSERT_EQ(dev_query_dp_json_async(nullptr, answer, 1), 0);
    ASSERT_TRUE(vexo_test::wait_until([&] { return reported(cloud, R"({"dps":{"2":55},"type":"query"})"); }));

    // The broker goes away: the session drops, and a report is refused at
    // once, the asynchronous one keeping its value for the resync.
    broker.stop();
    ASSERT_TRUE(g_host.wait([] { return !g_host.nw.empty() && g_host.nw.back() != 2; }));
    const u8 raw[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(dev_report_dp_raw_sync_extend(nullptr, 3, raw, sizeof(raw), 2, 0), OPRT_MQC_NOT_CONNECTED);
    const obj_dp_s offline[] = {value_dp(2, 81)};
    EXPECT_EQ(dev_report_dp_json_async(nullptr, offline, 1), OPRT_MQC_NOT_CONNECTED);

    // It comes back on the same port: the session reconnects and the value
    // reported while offline reaches the cloud.
    ASSERT_TRUE(broker.start(broker.port(), broker.tls_port())) << broker.log_text();
    ASSERT_TRUE(cloud.wait_ready());
    ASSERT_TRUE(g_host.wait([] { return count_of(g_host.nw, 2) >= 2; }, 40000))
        << ::testing::PrintToString(g_host.nw);
    ASSERT_TRUE(vexo_test::wait_until([&] {
        for (const auto &r : reports(cloud)) {
            if (r.refused.empty() && r.data.find(R"("2":81)") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    // Every message the cloud got from the device decoded, and the return
    // of the broker was no new activation.
    for (const auto &r : cloud.records()) {
        EXPECT_EQ(r.refused, "") << r.topic << " " << r.raw;
    }
    {
        std::lock_guard<std::mutex> lock(g_host.mu);
        EXPECT_EQ(count_of(g_host.states, 3), 1u) << ::testing::PrintToString(g_host.states);
    }
    EXPECT_EQ(vexo_iot_get_active_stat(), GW_WSM_ACTIVATED);
}

}  // namespace
}  // namespace gw_e2e_test
