// Sub-devices end to end: bound through the cloud stand-in over TLS, their
// online state, commands and reports carried by mosquitto between the
// gateway's message layer and the cloud-side client.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud_sim/cloud_sim.h"
#include "fake_clock.h"
#include "gw_cntl_priv.h"
#include "gw_dev_bind.h"
#include "gw_dev_priv.h"
#include "gw_intf.h"
#include "gw_protocol_cfg.h"
#include "kvs.h"
#include "mqc_app.h"
#include "sf_mqc_ops.h"
#include "smart_frame.h"
#include "sf_priv.h"
#include "subdev_env.h"
#include "sys_timer.h"
#include "temp_dir.h"
#include "uni_module.h"
#include "vexo_hal.h"
#include "vexo_tls.h"
#include "vexo_gw_com_api.h"
#include "vexo_iot_com_api.h"
#include "wait_until.h"
#include "work_queue_pass.h"

namespace subdev_test
{
namespace
{

using vexo_test::wait_until;

constexpr char kSchema[] = R"([{"id":1,"mode":"rw","property":{"type":"bool"},"type":"obj"},)"
                           R"({"id":2,"mode":"rw","property":{"type":"value","min":0,"max":100},"type":"obj"}])";

struct HostCmd {
    std::string cid;
    std::string dps;  // "dpid:type:value," per DP
};

std::mutex g_mu;
std::vector<HostCmd> g_cmds;

void on_obj(const obj_dp_cmd_s *cmd)
{
    HostCmd h{cmd->cid != nullptr ? cmd->cid : "(gateway)", ""};
    for (u32 i = 0; i < cmd->dps_cnt; ++i) {
        const obj_dp_s &d = cmd->dps[i];
        const long v = d.type == PROP_BOOL ? d.value.dp_bool : d.type == PROP_VALUE ? d.value.dp_value : -1;
        h.dps += std::to_string(d.dpid) + ":" + std::to_string(d.type) + ":" + std::to_string(v) + ",";
    }
    std::lock_guard<std::mutex> l(g_mu);
    g_cmds.push_back(h);
}

std::vector<HostCmd> host_cmds()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_cmds;
}

// The broker and the cloud-side client live for the whole suite; the
// gateway's account is the fixture's device.
struct Mqtt {
    vexo_test::TempDir dir;
    std::shared_ptr<cloud_sim::DeviceTable> devices = std::make_shared<cloud_sim::DeviceTable>();
    cloud_sim::Broker broker{dir.path()};
    cloud_sim::MqttCloud cloud{devices};
    const std::string cloud_password = "cloud-pass-sube2e-1";

    bool start()
    {
        cloud_sim::Device d;
        d.uuid = api_test::kUuid;
        d.auth_key = api_test::kAuthKey;
        d.dev_id = api_test::kDevId;
        d.sec_key = api_test::kSecKey;
        d.local_key = api_test::kLocalKey;
        devices->put(d);
        auto accounts = cloud_sim::Broker::device_accounts(devices->all());
        accounts.push_back({"cloud", cloud_password});
        broker.set_accounts(accounts);
        return broker.start() && cloud.connect("127.0.0.1", broker.port(), "cloud", cloud_password) &&
               cloud.wait_ready();
    }
};

class SubDevCloud : public SubDevTest
{
   protected:
    static void SetUpTestSuite()
    {
        SubDevTest::SetUpTestSuite();
        com_protocol_set_cfg_reader(vexo_test::gw_read_protocol_cfg);
        mqtt_ = new Mqtt();
        ASSERT_TRUE(mqtt_->start()) << mqtt_->broker.log_text();
    }
    static void TearDownTestSuite()
    {
        delete mqtt_;
        mqtt_ = nullptr;
    }

    void SetUp() override
    {
        SubDevTest::SetUp();
        sim->set_sub_schema(kSchema);
        {
            std::lock_guard<std::mutex> l(g_mu);
            g_cmds.clear();
        }
        iot_cbs_intf_s cbs{};
        cbs.dev_obj_cmd_cb = on_obj;
        gw_register_cbs(&cbs);
        // The session speaks TLS to the broker, trusting the same test CA
        // as the HTTPS calls.
        gw_actv_if_s ai;
        gw_cntl_copy_actv_if(&ai);
        snprintf(ai.mqs_url.addr, sizeof ai.mqs_url.addr, "localhost:%u", mqtt_->broker.tls_port());
        gw_cntl_set_actv_if(&ai);
        // The stand-in's HTTPS server and the broker share the host name,
        // and a session of the one cannot resume at the other.
        vexo_tls_clear_session("localhost");
        sf_set_mqc_ops(nullptr);
        ASSERT_EQ(mqc_app_init(), 0);
        // The protocol table starts empty with each message layer.
        sf_register_mqc_cb();
        ASSERT_EQ(mqc_app_start(0), 0);
        ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 20000)) << mqtt_->broker.log_text();
        seen_before_ = mqtt_->cloud.records().size();
    }
    void TearDown() override
    {
        mqc_app_quit();
        SubDevTest::TearDown();
    }

    // The records of a protocol the cloud decoded during this test.
    static std::vector<cloud_sim::MqttRecord> records(int protocol)
    {
        std::vector<cloud_sim::MqttRecord> out;
        const auto all = mqtt_->cloud.records();
        for (size_t i = seen_before_; i < all.size(); ++i) {
            if (all[i].protocol == protocol) {
                out.push_back(all[i]);
            }
        }
        return out;
    }
    // Ids in the "online" or "offline" lists of this test's online reports.
    static std::vector<std::string> listed(const char *key)
    {
        std::vector<std::string> out;
        for (const auto &r : records(25)) {
            cJSON *data = cJSON_Parse(r.data.c_str());
            const cJSON *arr = cJSON_GetObjectItemCaseSensitive(data, key);
            for (const cJSON *e = arr != nullptr ? arr->child : nullptr; e != nullptr; e = e->next) {
                out.emplace_back(cJSON_IsString(e) ? e->valuestring : "(not a string)");
            }
            cJSON_Delete(data);
        }
        return out;
    }
    static bool listed_has(const char *key, const std::string &id)
    {
        for (const auto &l : listed(key)) {
            if (l == id) {
                return true;
            }
        }
        return false;
    }

    // Binds through the host API and the bind timer's work.
    static void bind_two()
    {
        tm_msg_s *&tm = get_gw_cntl()->tm_dev_bind;
        ASSERT_EQ(cmmod_cr_tm_msg_hand(__tmm_dev_bind_cb, nullptr, &tm), 0);
        const gw_attr_s attrs[1] = {{3, "1.2.0"}};
        ASSERT_EQ(vexo_iot_gw_bind_dev_attr(3, 0, 0, "sub-e1", "pk3", "1.0.0", attrs, 1, 0, nullptr), 0);
        ASSERT_EQ(vexo_iot_gw_bind_dev_attr(10, 0, 0, "sub-e2", "pk10", "2.0.1", nullptr, 0, 1, "fk10"), 0);
        const bool bound = wait_until(
            [] { return events().count_prefix("bind:sub-e1:0") == 1 && events().count_prefix("bind:sub-e2:0") == 1; },
            20000);
        // The bind work that reported the second bind is still running and
        // reads the timer's handle to arm it again: the timer stops and the
        // worker passes that run (twice, for a run it armed) before the
        // handle goes.
        for (int round = 0; round < 2; ++round) {
            cmmod_stop_tm_msg(tm);
            ASSERT_TRUE(vexo_test::work_queue_passed());
        }
        cmmod_release_tm_msg(tm);
        tm = nullptr;
        ASSERT_TRUE(bound);
    }

    static Mqtt *mqtt_;
    static size_t seen_before_;
};

Mqtt *SubDevCloud::mqtt_ = nullptr;
size_t SubDevCloud::seen_before_ = 0;

TEST_F(SubDevCloud, TwoBoundSubDevicesAreStoredAndTheCloudSeesTheirOnlineState)
{
    bind_two();
    for (const char *id : {"sub-e1", "sub-e2"}) {
        SCOPED_TRACE(id);
        dev_cntl_s rec;
        ASSERT_TRUE(record(id, &rec));
        EXPECT_EQ(rec.dev_if.bind, 1);
        EXPECT_EQ(rec.dp_num, 2);
        u8 *value = nullptr;
        u32 len = 0;
        ASSERT_EQ(kvs_read((std::string("ddi-") + id).c_str(), &value, &len), 0);
        kvs_free_data(value);
    }
    const auto nodes = sim->sub_nodes();
    EXPECT_EQ(std::set<std::string>(nodes.begin(), nodes.end()), (std::set<std::string>{"sub-e1", "sub-e2"}));

    // The host's online state reaches the cloud as online and offline lists.
    ASSERT_EQ(vexo_iot_dev_online_update("sub-e1", 1, 1), 0);
    ASSERT_EQ(vexo_iot_dev_online_update("sub-e2", 1, 1), 0);
    ASSERT_TRUE(wait_until([&] { return listed_has("online", "sub-e1") && listed_has("online", "sub-e2"); }))
        << records(25).size();
    EXPECT_TRUE(listed("offline").empty());
    for (const auto &r : records(25)) {
        EXPECT_EQ(r.refused, "");
        EXPECT_EQ(r.dev_id, api_test::kDevId);
    }

    ASSERT_EQ(vexo_iot_dev_online_update("sub-e2", 0, 0), 0);
    ASSERT_TRUE(wait_until([&] { return listed_has("offline", "sub-e2"); }));
    EXPECT_FALSE(listed_has("offline", "sub-e1"));
}

TEST_F(SubDevCloud, ACommandWithACidReachesTheHostAndTheReportCarriesItBack)
{
    bind_two();
    ASSERT_GE(mqtt_->cloud.publish_command(api_test::kDevId, 5, R"({"cid":"sub-e2","dps":{"1":true,"2":42}})"), 0);
    ASSERT_GE(mqtt_->cloud.publish_command(api_test::kDevId, 5, R"({"cid":"sub-e1","dps":{"2":7}})"), 0);
    ASSERT_TRUE(wait_until([] { return host_cmds().size() >= 2; }));
    const auto cmds = host_cmds();
    EXPECT_EQ(cmds[0].cid, "sub-e2");
    const std::string b = ":" + std::to_string(PROP_BOOL) + ":";
    const std::string v = ":" + std::to_string(PROP_VALUE) + ":";
    EXPECT_EQ(cmds[0].dps, "1" + b + "1,2" + v + "42,");
    EXPECT_EQ(cmds[1].cid, "sub-e1");
    EXPECT_EQ(cmds[1].dps, "2" + v + "7,");

    obj_dp_s dp{};
    dp.dpid = 2;
    dp.type = PROP_VALUE;
    dp.value.dp_value = 42;
    ASSERT_EQ(dev_report_dp_json_async("sub-e2", &dp, 1), 0);
    ASSERT_TRUE(wait_until([] {
        for (const auto &r : records(4)) {
            if (r.data.find("sub-e2") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    const auto reports = records(4);
    const cloud_sim::MqttRecord &r = reports.back();
    EXPECT_EQ(r.refused, "");
    EXPECT_EQ(r.dev_id, api_test::kDevId);
    EXPECT_EQ(r.data, R"({"dps":{"2":42},"cid":"sub-e2"})");
}

// Two hundred sub-devices: four host threads set online states, refresh
// heartbeats and report while the list sync drops those the cloud no
// longer lists; the reports of the kept ones reach the cloud.
TEST_F(SubDevCloud, HostThreadsReportWhileTheListSyncRuns)
{
    constexpr int kDevices = 200;
    constexpr int kThroughTheCloud = 8;
    std::vector<std::string> ids;
    std::vector<std::string> kept;
    for (int i = 0; i < kDevices; ++i) {
        ids.push_back("sub-c" + std::to_string(i));
        if (i % 10 != 0) {
            kept.push_back(ids.back());
        }
    }
    // A few through the bind work; the rest as the registry holds them
    // after a bind, so the suite does not spend its time on handshakes.
    for (int i = 0; i < kThroughTheCloud; ++i) {
        ASSERT_EQ(bind_local(ids[i], static_cast<u8>(i % 2 == 0 ? 10 : 3)), 0);
    }
    for (int i = 0; i < kThroughTheCloud; ++i) {
        run_bind();
    }
    ASSERT_EQ(events().count_prefix("bind:"), static_cast<size_t>(kThroughTheCloud));
    for (int i = kThroughTheCloud; i < kDevices; ++i) {
        dev_desc_if_s d{};
        strncpy(d.id, ids[i].c_str(), sizeof(d.id) - 1);
        strncpy(d.s_id, "sub_pk", sizeof(d.s_id) - 1);
        d.bind = 1;
        d.tp = static_cast<u8>(i % 2 == 0 ? 10 : 3);
        ASSERT_EQ(__gw_lc_bind_device(&d, kSchema, 1), 0);
    }
    for (const auto &id : ids) {
        dev_cntl_s rec;
        ASSERT_TRUE(record(id, &rec)) << id;
        ASSERT_EQ(rec.dev_if.bind, 1) << id;
    }
    sim->set_sub_nodes(kept);

    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&, t] {
            u32 round = 0;
            while (!stop.load()) {
                for (int i = t; i < kDevices; i += 4) {
                    const char *id = ids[i].c_str();
                    vexo_iot_dev_online_update(id, static_cast<u8>(round % 2), 0);
                    vexo_iot_fresh_dev_hb(id);
                    obj_dp_s dp{};
                    dp.dpid = 2;
                    dp.type = PROP_VALUE;
                    dp.value.dp_value = static_cast<i32>(round % 100);
                    dev_report_dp_json_async(id, &dp, 1);
                }
                ++round;
                rounds.fetch_add(1);
            }
        });
    }
    ASSERT_TRUE(wait_until([&] { return rounds.load() >= 4; }));
    run_list_sync();
    const int after_sync = rounds.load();
    EXPECT_TRUE(wait_until([&] { return rounds.load() >= after_sync + 4; }));
    stop = true;
    for (auto &h : hosts) {
        h.join();
    }
    for (int i = 0; i < kDevices; ++i) {
        dev_cntl_s rec;
        EXPECT_EQ(record(ids[i], &rec), i % 10 != 0) << ids[i];
    }
    // Removed type-10 devices are announced to the host: sub-c0, sub-c10, ...
    EXPECT_EQ(events().count_prefix("del:"), static_cast<size_t>(kDevices / 10));

    // A kept device's last report still reaches the cloud with its cid, once
    // the message layer's send queue has room again after the flood.
    ASSERT_TRUE(wait_until([] { return mqc_publish_can_accept() == 1; }));
    obj_dp_s dp{};
    dp.dpid = 2;
    dp.type = PROP_VALUE;
    dp.value.dp_value = 100;
    // The host threads may have left the table of unacknowledged publishes
    // full: a report is then refused with -1 and, as the README tells a
    // host, tried again.
    i32 rc = -1;
    ASSERT_TRUE(wait_until([&] {
        rc = dev_report_dp_json_async("sub-c1", &dp, 1);
        return rc != -1;
    }));
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(wait_until(
        [] {
            for (const auto &r : records(4)) {
                if (r.data == R"({"dps":{"2":100},"cid":"sub-c1"})") {
                    return true;
                }
            }
            return false;
        },
        20000));
}

// The heartbeat sleeps on the library's timers, so this test moves the
// tick itself from here on: it runs last and keeps the test tick.
std::mutex g_hb_mu;
std::set<std::string> g_answering;
std::vector<std::string> g_queried;

void on_query(const char *dev_id)
{
    bool answer = false;
    {
        std::lock_guard<std::mutex> l(g_hb_mu);
        g_queried.emplace_back(dev_id);
        answer = g_answering.count(dev_id) != 0;
    }
    if (answer) {
        sf_refresh_dev_hb(dev_id);
    }
}

size_t queried(const std::string &id)
{
    std::lock_guard<std::mutex> l(g_hb_mu);
    size_t n = 0;
    for (const auto &q : g_queried) {
        n += q == id ? 1 : 0;
    }
    return n;
}

// Lets the heartbeat thread finish the sleep it is in (or enters next) and
// waits until it sleeps again.
void hb_step()
{
    u32 count = 0;
    u32 ms = 0;
    ASSERT_TRUE(wait_until([&] {
        count = sf_hb_sleep_count();
        ms = sf_hb_sleeping_ms();
        return ms != 0;
    }));
    vexo_test::fake_clock_advance(ms);
    ASSERT_TRUE(wait_until([&] { return sf_hb_sleep_count() != count; }));
}

template <typename Pred>
bool hb_step_until(Pred pred, int max_steps)
{
    for (int i = 0; i < max_steps && !pred(); ++i) {
        hb_step();
        // The online report crosses the broker in real time.
        if (wait_until(pred, 200)) {
            return true;
        }
    }
    return pred();
}

TEST_F(SubDevCloud, ZzASilentSubDeviceGoesOfflineAtTheCloudAndComesBackWhenItAnswers)
{
    bind_two();
    ASSERT_EQ(vexo_iot_dev_online_update("sub-e1", 1, 1), 0);
    ASSERT_TRUE(wait_until([&] { return listed_has("online", "sub-e1"); }));

    vexo_test::fake_clock_install(vexo_hal_get_systemtickcount());
    system_timer_set_sleep_interval(1);
    gw_cntl_set_flag(GW_FLAG_INITED, 1);
    {
        std::lock_guard<std::mutex> l(g_hb_mu);
        g_answering.insert("sub-e2");
    }
    ASSERT_EQ(vexo_iot_sys_mag_hb_send_init(on_query, 0), 0);
    ASSERT_EQ(vexo_iot_set_dev_hb_timeout_cfg("sub-e1", 60, 2), 0);
    ASSERT_EQ(vexo_iot_set_dev_hb_timeout_cfg("sub-e2", 60, 2), 0);
    seen_before_ = mqtt_->cloud.records().size();

    ASSERT_TRUE(hb_step_until([&] { return listed_has("offline", "sub-e1"); }, 60));
    EXPECT_GE(queried("sub-e1"), 2u);
    EXPECT_GE(queried("sub-e2"), 1u);
    EXPECT_FALSE(listed_has("offline", "sub-e2"));
    dev_cntl_s rec;
    ASSERT_TRUE(record("sub-e1", &rec));
    EXPECT_EQ(rec.online, 0);

    // The offline device is still asked; its first answer brings it back.
    {
        std::lock_guard<std::mutex> l(g_hb_mu);
        g_answering.insert("sub-e1");
    }
    seen_before_ = mqtt_->cloud.records().size();
    ASSERT_TRUE(hb_step_until([&] { return listed_has("online", "sub-e1"); }, 60));
    ASSERT_TRUE(record("sub-e1", &rec));
    EXPECT_EQ(rec.online, 1);
    EXPECT_EQ(rec.hb_miss_cnt, 0u);
    EXPECT_FALSE(listed_has("offline", "sub-e2"));
}

}  // namespace
}  // namespace subdev_test
