// The DP engine on the real message layer: commands the cloud-side client
// publishes through mosquitto reach the host's callback as typed values, and
// the host's reports reach the cloud as decoded report messages whose
// acknowledgement confirms the DPs.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "gw_dev_cntl.h"
#include "gw_dev_priv.h"
#include "gw_intf.h"
#include "mqc_app.h"
#include "mqc_env.h"
#include "sf_mqc_ops.h"
#include "smart_frame.h"
#include "vexo_iot_com_api.h"
#include "wait_until.h"

namespace
{

using namespace mqc_test;
using vexo_test::wait_until;

constexpr char kSubId[] = "sube2e000001";

// The same schema is bound to the gateway and to the sub-device, so a DP id such as 4 exists on
// both and only the device id tells them apart.
constexpr char kSchema[] = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},)"
                           R"({"id":2,"mode":"rw","property":{"type":"value","min":0,"max":100}},)"
                           R"({"id":3,"mode":"rw","property":{"type":"string","maxlen":32}},)"
                           R"({"id":4,"mode":"rw","property":{"type":"enum","range":["low","mid","high"]}}])";

// One DP as the host saw it: type and the value as text.
struct HostDp {
    int dpid;
    int type;
    std::string value;
    // Lets EXPECT_EQ compare whole vectors of DPs, which makes their order part of the check.
    bool operator==(const HostDp &o) const { return dpid == o.dpid && type == o.type && value == o.value; }
};
struct HostCmd {
    int src;
    std::string cid;
    std::vector<HostDp> dps;
};

// Guards g_cmds and also g_queries further down; the callbacks write them while the test body
// polls.
std::mutex g_mu;
std::vector<HostCmd> g_cmds;

// Flattens a command into a HostCmd whose values are text, so one comparison covers every DP type.
// A null cid, which is how a command for the gateway itself arrives, becomes "(gateway)". The copy
// is built before the lock is taken, so g_mu covers just the push.
void on_obj(const obj_dp_cmd_s *cmd)
{
    HostCmd h{cmd->cmd_src, cmd->cid != nullptr ? cmd->cid : "(gateway)", {}};
    for (u32 i = 0; i < cmd->dps_cnt; ++i) {
        const obj_dp_s &d = cmd->dps[i];
        std::string v;
        switch (d.type) {
            case PROP_BOOL:
                v = d.value.dp_bool != 0 ? "true" : "false";
                break;
            case PROP_VALUE:
                v = std::to_string(d.value.dp_value);
                break;
            case PROP_STR:
                v = d.value.dp_str;
                break;
            case PROP_ENUM:
                // An enum reaches the host as its index in the schema's range, so "high" is
                // recorded as "2" and "low" as "0".
                v = std::to_string(d.value.dp_enum);
                break;
            default:
                v = "?";
        }
        h.dps.push_back({d.dpid, d.type, v});
    }
    std::lock_guard<std::mutex> l(g_mu);
    g_cmds.push_back(h);
}

// Hands out a copy made under the lock, so the test can index it while on_obj may be adding more.
std::vector<HostCmd> host_cmds()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_cmds;
}

void bind(const char *id, u8 tp)
{
    dev_desc_if_s d{};
    // Copying one byte less than the field into a zeroed struct keeps the id terminated even if it
    // fills the field.
    strncpy(d.id, id, sizeof(d.id) - 1);
    strncpy(d.s_id, id, sizeof(d.s_id) - 1);
    d.bind = 1;
    d.tp = tp;
    ASSERT_EQ(__gw_lc_bind_device(&d, kSchema, 1), 0);
}

// Reads the DP's state under the device lock, since the acknowledgement changes it while the test
// polls. A null dev selects the gateway, and 0xff means that no such DP was found.
u8 pv_stat(const char *dev, u8 dpid)
{
    gw_dev_lock();
    const dp_cntl_s *dp = get_dev_dp_cntl(dev, dpid);
    const u8 s = dp != nullptr ? dp->pv_stat : 0xff;
    gw_dev_unlock();
    return s;
}

class DpCloud : public CloudSuite
{
   protected:
    void SetUp() override
    {
        CloudSuite::SetUp();
        sf_set_mqc_ops(nullptr);
        ASSERT_EQ(smart_frame_init(), 0);
        // The protocol table starts empty with each message layer.
        sf_register_mqc_cb();
        {
            std::lock_guard<std::mutex> l(g_mu);
            // The vector survives from test to test, and the command test indexes it from 0, so it
            // must start empty.
            g_cmds.clear();
        }
        iot_cbs_intf_s cbs{};
        cbs.dev_obj_cmd_cb = on_obj;
        gw_register_cbs(&cbs);
        Gateway gw;
        gw.tls_mode = 0;
        gw.mq_url = "127.0.0.1:" + std::to_string(cloud_->port());
        set_gateway(gw);
        // Both devices are bound before the session starts: the gateway with tp 0, the sub-device
        // with tp 1.
        bind(kDevId, 0);
        bind(kSubId, 1);
        ASSERT_TRUE(start_session());
    }
    void TearDown() override
    {
        CloudSuite::TearDown();
        gw_dev_lock();
        // Always unbinds the current head, so nothing is read from a device after its removal; the
        // lock stays held for the whole loop.
        while (get_gw_cntl()->dev_list != nullptr) {
            __gw_lc_unbind_device_unlock(get_gw_cntl()->dev_list->dev_if.id);
        }
        gw_dev_unlock();
        *get_all_dp_flow_ctrl_rule() = dp_rept_flow_ctrl_s{};
    }

    // The protocol-4 records the cloud decoded so far.
    static std::vector<cloud_sim::MqttRecord> reports()
    {
        std::vector<cloud_sim::MqttRecord> out;
        for (const auto &r : cloud_->records()) {
            if (r.protocol == 4) {
                out.push_back(r);
            }
        }
        return out;
    }
};

TEST_F(DpCloud, CloudCommandsReachTheHostAsTypedValues)
{
    struct Case {
        const char *data;
        const char *cid;
        std::vector<HostDp> dps;
    };
    // The first case has no cid and reaches the gateway, the second names the sub-device. Expected
    // DPs follow the order in the JSON, not the id order: the second case sends 1, 4, 2 and
    // expects 1, 4, 2. Its 0 and false values also check that such values are delivered and not
    // taken for absent ones.
    const Case cases[] = {
        {R"({"devId":"mqcdev0001","dps":{"1":true,"2":42,"3":"hello","4":"high"}})",
         "(gateway)",
         {{1, PROP_BOOL, "true"}, {2, PROP_VALUE, "42"}, {3, PROP_STR, "hello"}, {4, PROP_ENUM, "2"}}},
        {R"({"cid":"sube2e000001","dps":{"1":false,"4":"low","2":0}})",
         kSubId,
         {{1, PROP_BOOL, "false"}, {4, PROP_ENUM, "0"}, {2, PROP_VALUE, "0"}}},
    };
    // Counts the commands published so far. g_cmds is not cleared between cases, so case n is
    // found at index n - 1, and waiting for size n keeps an earlier command from being matched.
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        ASSERT_GE(cloud_->cloud.publish_command(kDevId, 5, c.data), 0);
        ++n;
        ASSERT_TRUE(wait_until([&] { return host_cmds().size() >= n; }));
        const HostCmd h = host_cmds().at(n - 1);
        EXPECT_EQ(h.src, DP_CMD_MQ);
        EXPECT_EQ(h.cid, c.cid);
        EXPECT_EQ(h.dps, c.dps);
    }
}

TEST_F(DpCloud, ReportsArriveAsTheCloudExpectsAndTheAckConfirmsThem)
{
    // Earlier protocol-4 records are skipped by indexing from here: the gateway's report at
    // before, the sub-device's at before + 1.
    const size_t before = reports().size();
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"1":true,"2":7,"3":"abc","4":"mid"})", 0), 0);
    ASSERT_EQ(sf_obj_dp_report_async(kSubId, R"({"4":"low"})", 0), 0);
    ASSERT_TRUE(wait_until([&] { return reports().size() >= before + 2; }));
    // Keeps the copy alive under a name, because gw and sub below are references into it.
    const auto got = reports();
    const cloud_sim::MqttRecord &gw = got.at(before);
    const cloud_sim::MqttRecord &sub = got.at(before + 1);
    EXPECT_EQ(gw.refused, "");
    EXPECT_EQ(gw.dev_id, kDevId);
    EXPECT_EQ(gw.data, R"({"dps":{"1":true,"2":7,"3":"abc","4":"mid"}})");
    EXPECT_EQ(sub.data, R"({"dps":{"4":"low"},"cid":"sube2e000001"})");
    // The header's serial number is the engine's: consecutive reports count up.
    EXPECT_NE(gw.sequence, 0u);
    EXPECT_EQ(sub.sequence, gw.sequence + 1);
    EXPECT_LT(sub.sequence, sf_get_serial_no());

    // The PUBACK moves every reported DP to the cloud state.
    ASSERT_TRUE(wait_until([] {
        // The acknowledgements come after the cloud has recorded the reports, so the states have
        // to be polled. The later step depends on this wait: DP 1 is left out of a report only
        // once its value is confirmed.
        return pv_stat(nullptr, 1) == PV_STAT_CLOUD && pv_stat(nullptr, 2) == PV_STAT_CLOUD &&
               pv_stat(nullptr, 3) == PV_STAT_CLOUD && pv_stat(nullptr, 4) == PV_STAT_CLOUD &&
               pv_stat(kSubId, 4) == PV_STAT_CLOUD;
    }));
    // The sub-device reported DP 4 alone, so its DP 1 keeps its initial state although the
    // gateway's DP 1 is confirmed; states are kept per device.
    EXPECT_EQ(pv_stat(kSubId, 1), PV_STAT_INVALID);
    // A confirmed value is not sent again.
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"1":true})", 0), 0);
    // Acts as a marker behind the repeated true: if that had been sent, it would be the record at
    // before + 2 in place of this false.
    ASSERT_EQ(sf_obj_dp_report_async(nullptr, R"({"1":false})", 0), 0);
    ASSERT_TRUE(wait_until([&] { return reports().size() >= before + 3; }));
    EXPECT_EQ(reports().at(before + 2).data, R"({"dps":{"1":false}})");
}

// Pairs of cid and queried DP ids, guarded by g_mu like g_cmds.
std::vector<std::pair<std::string, std::vector<u8>>> g_queries;

void on_query(const dp_query_s *q)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_queries.push_back({q->cid != nullptr ? q->cid : "(null)", {q->dpid, q->dpid + q->cnt}});
}

// Writes each value through dp_value whatever the type, so a caller passes a bool as 0 or 1 and an
// enum as its index, such as 2 for "high".
obj_dp_s typed(u8 dpid, u8 type, i32 value)
{
    obj_dp_s d{};
    d.dpid = dpid;
    d.type = type;
    d.value.dp_value = value;
    return d;
}

// The host's own report and query functions: a typed report arrives decoded,
// and a cloud DP query reaches the host, whose answer arrives marked.
TEST_F(DpCloud, HostReportArrivesDecodedAndACloudQueryIsAnswered)
{
    {
        // SetUp() empties only g_cmds, so this test clears its own vector before a query can
        // arrive.
        std::lock_guard<std::mutex> l(g_mu);
        g_queries.clear();
    }
    // Replaces the callbacks from SetUp() with a zeroed set that holds only the query callback.
    iot_cbs_intf_s cbs{};
    cbs.dev_query_cb = on_query;
    gw_register_cbs(&cbs);
    const size_t before = reports().size();
    const obj_dp_s dps[] = {typed(1, PROP_BOOL, 1), typed(4, PROP_ENUM, 2)};
    ASSERT_EQ(dev_report_dp_json_async(nullptr, dps, 2), 0);
    ASSERT_TRUE(wait_until([&] { return reports().size() >= before + 1; }));
    // A copy, since reports() returns a temporary; rep is still needed for the sequence check at
    // the end.
    const cloud_sim::MqttRecord rep = reports().at(before);
    EXPECT_EQ(rep.refused, "");
    EXPECT_EQ(rep.dev_id, kDevId);
    EXPECT_EQ(rep.data, R"({"dps":{"1":true,"4":"high"}})");

    ASSERT_GE(cloud_->cloud.publish_command(kDevId, 31, R"({"dpId":[2,4]})"), 0);
    // The predicate takes g_mu itself, so the caller must not hold it while waiting: std::mutex is
    // not recursive.
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> l(g_mu);
        return !g_queries.empty();
    }));
    {
        std::lock_guard<std::mutex> l(g_mu);
        EXPECT_EQ(g_queries.at(0).first, kDevId);
        EXPECT_EQ(g_queries.at(0).second, (std::vector<u8>{2, 4}));
    }
    // DP 4 still has the index 2 reported above, so the expected answer carries just DP 2 with 55.
    const obj_dp_s answer[] = {typed(2, PROP_VALUE, 55), typed(4, PROP_ENUM, 2)};
    ASSERT_EQ(dev_query_dp_json_async(nullptr, answer, 2), 0);
    ASSERT_TRUE(wait_until([&] { return reports().size() >= before + 2; }));
    const cloud_sim::MqttRecord ans = reports().at(before + 1);
    EXPECT_EQ(ans.refused, "");
    // Like any report, the answer leaves out a value the cloud confirmed.
    EXPECT_EQ(ans.data, R"({"dps":{"2":55},"type":"query"})");
    // Adjacent serial numbers show that leaving out DP 4 did not use up a number of its own.
    EXPECT_EQ(ans.sequence, rep.sequence + 1);
}

}  // namespace
