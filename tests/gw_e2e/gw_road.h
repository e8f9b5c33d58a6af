// The whole gateway's road in one process, shared by the end-to-end suites:
// the cloud stand-in (HTTPS discovery and API, a strict mosquitto with the
// device's account and the cloud's own, the cloud-side MQTT client), the
// host that records what the library calls back, and the host's start.
#pragma once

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
#include "store_dir.h"
#include "vexo_hal.h"
#include "vexo_iot_base_api.h"
#include "vexo_iot_com_api.h"
#include "vexo_iot_internal_api.h"
#include "vexo_settings.h"
#include "wait_until.h"
#include "ws_db_gw.h"

namespace gw_e2e_test
{

inline constexpr char kUuid[] = "vexoe2e0a1b2c3d4e5f6";
inline constexpr char kAuthKey[] = "AUTHKEYe2e0123456789abcdef012345";
inline constexpr char kDevId[] = "vxe2e0123456789abcdef";
inline constexpr char kSecKey[] = "SECKEY-e2e-mark1";
inline constexpr char kLocalKey[] = "LOCALKEY-e2e-001";
inline constexpr char kProductKey[] = "e2eprod000000001";
// Region, token and key, as a phone hands them over the LAN.
inline constexpr char kRegion[] = "AY";
inline constexpr char kToken[] = "tk0e2e01";
inline constexpr char kRegKey[] = "k0e2";
inline constexpr char kSchema[] =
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

// Never destroyed: the library's threads run on after the test, and the
// broker's end at teardown changes the network status, which they report
// here. A host destroyed at exit under them was a use after free whose
// report deadlocked with the exit itself.
inline Host &g_host = *new Host;

inline void on_gw_state(u8 state)
{
    g_host.record([&] { g_host.states.push_back(state); });
}

inline void on_nw_stat(u8 status)
{
    g_host.record([&] { g_host.nw.push_back(status); });
}

inline void on_obj_cmd(const obj_dp_cmd_s *cmd)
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

inline void on_query(const dp_query_s *q)
{
    Query r;
    r.cid = q->cid != nullptr ? q->cid : "";
    r.dpids.assign(q->dpid, q->dpid + q->cnt);
    g_host.record([&] { g_host.queries.push_back(r); });
}

// ---- the wired network: loopback stands in for the router's WAN ----

inline int wired_ip(nw_ip_s *ip)
{
    strcpy(ip->ip, "127.0.0.1");
    strcpy(ip->mask, "255.0.0.0");
    strcpy(ip->gw, "127.0.0.1");
    return 0;
}

inline int wired_mac(nw_mac_s *mac)
{
    static const u8 addr[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x31};
    memcpy(mac->mac, addr, sizeof(addr));
    return 0;
}

inline int wired_online(bool *status)
{
    *status = true;
    return 0;
}

inline bool wired_station()
{
    return true;
}

inline const os_wired_intf_s kWired = [] {
    os_wired_intf_s w{};
    w.get_ip = wired_ip;
    w.get_mac = wired_mac;
    w.if_connect_internet = wired_online;
    w.station_conn = wired_station;
    return w;
}();

// ---- helpers ----

inline std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline obj_dp_s value_dp(u8 dpid, i32 value)
{
    obj_dp_s d{};
    d.dpid = dpid;
    d.type = PROP_VALUE;
    d.value.dp_value = value;
    return d;
}

// The cloud's records of the device's reports (protocol 4), decoded.
inline std::vector<cloud_sim::MqttRecord> reports(const cloud_sim::MqttCloud &cloud)
{
    std::vector<cloud_sim::MqttRecord> out;
    for (const auto &r : cloud.records()) {
        if (r.protocol == 4) {
            out.push_back(r);
        }
    }
    return out;
}

inline bool reported(const cloud_sim::MqttCloud &cloud, const std::string &data)
{
    for (const auto &r : reports(cloud)) {
        if (r.refused.empty() && r.dev_id == kDevId && r.data == data) {
            return true;
        }
    }
    return false;
}

inline size_t count_of(const std::vector<int> &v, int x)
{
    size_t n = 0;
    for (int e : v) {
        n += e == x ? 1 : 0;
    }
    return n;
}

// The cloud of the road and the host's start on it.
struct Road {
    Road() : broker(broker_dir.path())
    {
        dev.uuid = kUuid;
        dev.auth_key = kAuthKey;
        dev.dev_id = kDevId;
        dev.sec_key = kSecKey;
        dev.local_key = kLocalKey;
        dev.schema_id = "e2e00001";
        dev.schema = kSchema;
        devices->put(dev);
    }

    void start_cloud(const cloud_sim::Options &options = cloud_sim::Options{})
    {
        auto accounts = cloud_sim::Broker::device_accounts({dev});
        accounts.push_back({"cloud_e2e", "cloud-e2e-pass-01"});
        broker.set_accounts(accounts);
        ASSERT_TRUE(broker.start()) << broker.log_text();
        sim = std::make_unique<cloud_sim::CloudSim>(options, devices);
        ASSERT_TRUE(sim->ok());
        sim->set_mqtt_ports(broker.port(), broker.tls_port());
        ASSERT_TRUE(cloud.connect("127.0.0.1", broker.port(), "cloud_e2e", "cloud-e2e-pass-01"));
        ASSERT_TRUE(cloud.wait_ready());
    }

    // The host: its wired table, the cloud's address and CA, the library,
    // the gateway, the network monitor and the pairing token.
    void start_host()
    {
        ASSERT_EQ(vexo_os_adapt_reg_intf(INTF_WIRED, const_cast<os_wired_intf_s *>(&kWired)), 0);
        ASSERT_EQ(
            vexo_settings_set("http.discovery_host", ("localhost:" + std::to_string(sim->https_port())).c_str()), 0);
        ASSERT_EQ(vexo_settings_set("tls.builtin_ca",
                                    file_text(vexo_test::HttpTestServer::pki_path("ca.pem")).c_str()),
                  0);
        ASSERT_EQ(vexo_iot_init_params((storage.path() + "/").c_str(), nullptr), 0);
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
    }

    std::shared_ptr<cloud_sim::DeviceTable> devices = std::make_shared<cloud_sim::DeviceTable>();
    cloud_sim::Device dev;
    vexo_test::TempDir broker_dir;
    cloud_sim::Broker broker;
    std::unique_ptr<cloud_sim::CloudSim> sim;
    cloud_sim::MqttCloud cloud{devices};
    vexo_test::StoreDir storage;
};

}  // namespace gw_e2e_test
