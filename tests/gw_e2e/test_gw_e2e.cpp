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
#include <gtest/gtest.h>
#include <string.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cloud_sim/cloud_sim.h"
#include "gw_intf.h"
#include "gw_prod.h"
#include "http_test_server.h"
#include "smart_frame.h"
#include "temp_dir.h"
#include "vexo_hal.h"
#include "vexo_iot_base_api.h"
#include "vexo_iot_com_api.h"
#include "vexo_iot_internal_api.h"
#include "vexo_settings.h"
#include "wait_until.h"
#include "ws_db_gw.h"

namespace gw_e2e_test
{
namespace
{

constexpr char kUuid[] = "vexoe2e0a1b2c3d4e5f6";
constexpr char kAuthKey[] = "AUTHKEYe2e0123456789abcdef012345";
constexpr char kDevId[] = "vxe2e0123456789abcdef";
constexpr char kSecKey[] = "SECKEY-e2e-mark1";
constexpr char kLocalKey[] = "LOCALKEY-e2e-001";
constexpr char kProductKey[] = "e2eprod000000001";
// Region, token and key, as a phone hands them over the LAN.
constexpr char kRegion[] = "AY";
constexpr char kToken[] = "tk0e2e01";
constexpr char kRegKey[] = "k0e2";
constexpr char kSchema[] =
    R"([{"id":1,"type":"obj","mode":"rw","property":{"type":"bool"}},)"
    R"({"id":2,"type":"obj","mode":"rw","property":{"type":"value","min":0,"max":100,"step":1,"scale":0}},)"
    R"({"id":3,"type":"raw","mode":"rw","property":{"type":"raw"}}])";

// ---- the recording host ----

struct Command {
    std::string cid;
    std::vector<obj_dp_s> dps;  // string values are not kept
};

struct Query {
    std::string cid;
    std::vector<u8> dpids;
};

struct Host {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<int> states;
    std::vector<int> nw;
    std::vector<Command> commands;
    std::vector<Query> queries;

    template <typename Pred>
    bool wait(Pred pred, int timeout_ms = 30000)
    {
        std::unique_lock<std::mutex> lock(mu);
        return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(); });
    }

    template <typename F>
    void record(F f)
    {
        {
            std::lock_guard<std::mutex> lock(mu);
            f();
        }
        changed.notify_all();
    }
};

Host g_host;

void on_gw_state(u8 state)
{
    g_host.record([&] { g_host.states.push_back(state); });
}

void on_nw_stat(u8 status)
{
    g_host.record([&] { g_host.nw.push_back(status); });
}

void on_obj_cmd(const obj_dp_cmd_s *cmd)
{
    Command c;
    c.cid = cmd->cid != nullptr ? cmd->cid : "";
    for (u32 i = 0; i < cmd->dps_cnt; ++i) {
        obj_dp_s dp = cmd->dps[i];
        if (dp.type == PROP_STR) {
            dp.value.dp_str = nullptr;
        }
        c.dps.push_back(dp);
    }
    // What a host does: the new value goes back to the cloud.
    EXPECT_EQ(dev_report_dp_json_async(cmd->cid, cmd->dps, cmd->dps_cnt), 0);
    g_host.record([&] { g_host.commands.push_back(c); });
}

void on_query(const dp_query_s *q)
{
    Query r;
    r.cid = q->cid != nullptr ? q->cid : "";
    r.dpids.assign(q->dpid, q->dpid + q->cnt);
    g_host.record([&] { g_host.queries.push_back(r); });
}

// ---- the wired network: loopback stands in for the router's WAN ----

int wired_ip(nw_ip_s *ip)
{
    strcpy(ip->ip, "127.0.0.1");
    strcpy(ip->mask, "255.0.0.0");
    strcpy(ip->gw, "127.0.0.1");
    return 0;
}

int wired_mac(nw_mac_s *mac)
{
    static const u8 addr[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x31};
    memcpy(mac->mac, addr, sizeof(addr));
    return 0;
}

int wired_online(bool *status)
{
    *status = true;
    return 0;
}

bool wired_station()
{
    return true;
}

const os_wired_intf_s kWired = [] {
    os_wired_intf_s w{};
    w.get_ip = wired_ip;
    w.get_mac = wired_mac;
    w.if_connect_internet = wired_online;
    w.station_conn = wired_station;
    return w;
}();

// ---- helpers ----

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

obj_dp_s value_dp(u8 dpid, i32 value)
{
    obj_dp_s d{};
    d.dpid = dpid;
    d.type = PROP_VALUE;
    d.value.dp_value = value;
    return d;
}

// The cloud's records of the device's reports (protocol 4), decoded.
std::vector<cloud_sim::MqttRecord> reports(const cloud_sim::MqttCloud &cloud)
{
    std::vector<cloud_sim::MqttRecord> out;
    for (const auto &r : cloud.records()) {
        if (r.protocol == 4) {
            out.push_back(r);
        }
    }
    return out;
}

bool reported(const cloud_sim::MqttCloud &cloud, const std::string &data)
{
    for (const auto &r : reports(cloud)) {
        if (r.refused.empty() && r.dev_id == kDevId && r.data == data) {
            return true;
        }
    }
    return false;
}

size_t count_of(const std::vector<int> &v, int x)
{
    size_t n = 0;
    for (int e : v) {
        n += e == x ? 1 : 0;
    }
    return n;
}

TEST(GatewayRoad, PairsActivatesConnectsAndServesTheCloud)
{
    // The cloud: one device, HTTPS discovery and API, mosquitto with the
    // device's account and the cloud's own, the cloud-side MQTT client.
    auto devices = std::make_shared<cloud_sim::DeviceTable>();
    cloud_sim::Device dev;
    dev.uuid = kUuid;
    dev.auth_key = kAuthKey;
    dev.dev_id = kDevId;
    dev.sec_key = kSecKey;
    dev.local_key = kLocalKey;
    dev.schema_id = "e2e00001";
    dev.schema = kSchema;
    devices->put(dev);

    vexo_test::TempDir broker_dir;
    cloud_sim::Broker broker(broker_dir.path());
    auto accounts = cloud_sim::Broker::device_accounts({dev});
    accounts.push_back({"cloud_e2e", "cloud-e2e-pass-01"});
    broker.set_accounts(accounts);
    ASSERT_TRUE(broker.start()) << broker.log_text();
    cloud_sim::CloudSim sim(cloud_sim::Options{}, devices);
    ASSERT_TRUE(sim.ok());
    sim.set_mqtt_ports(broker.port(), broker.tls_port());
    cloud_sim::MqttCloud cloud(devices);
    ASSERT_TRUE(cloud.connect("127.0.0.1", broker.port(), "cloud_e2e", "cloud-e2e-pass-01"));
    ASSERT_TRUE(cloud.wait_ready());

    // The host: its wired table, the cloud's address and CA, the library,
    // the gateway, the network monitor and the pairing token.
    vexo_test::TempDir storage;
    ASSERT_EQ(vexo_os_adapt_reg_intf(INTF_WIRED, const_cast<os_wired_intf_s *>(&kWired)), 0);
    ASSERT_EQ(vexo_settings_set("http.discovery_host", ("localhost:" + std::to_string(sim.https_port())).c_str()),
              0);
    ASSERT_EQ(vexo_settings_set("tls.builtin_ca",
                                file_text(vexo_test::HttpTestServer::pki_path("ca.pem")).c_str()),
              0);
    ASSERT_EQ(vexo_iot_init_params(storage.path().c_str(), nullptr), 0);
    gw_prod_info_s info{};
    info.uuid = const_cast<char *>(kUuid);
    info.auth_key = const_cast<char *>(kAuthKey);
    ASSERT_EQ(vexo_iot_set_gw_prod_info(&info), 0);
    iot_cbs_intf_s cbs{};
    cbs.gw_state_cb = on_gw_state;
    cbs.dev_obj_cmd_cb = on_obj_cmd;
    cbs.dev_query_cb = on_query;
    const gw_cbs_intf_s gw_cbs{};
    ASSERT_EQ(vexo_iot_gw_dev_init(&cbs, &gw_cbs, kProductKey, "1.0.0", nullptr, 0), 0);
    ASSERT_EQ(vexo_iot_reg_get_nw_stat_cb_params(on_nw_stat, 1), 0);
    ASSERT_EQ(iot_gw_user_token_bind((std::string(kRegion) + kToken + kRegKey).c_str()), 0);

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
