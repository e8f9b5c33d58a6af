// The host's report and query functions on the real message layer through
// mosquitto: a typed report arrives decoded at the cloud, and a cloud DP
// query reaches the host, whose answer arrives marked as a query answer.
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "gw_dev_cntl.h"
#include "gw_dev_priv.h"
#include "gw_intf.h"
#include "mqc_env.h"
#include "sf_mqc_ops.h"
#include "smart_frame.h"
#include "vexo_iot_com_api.h"
#include "wait_until.h"

namespace
{

using namespace mqc_test;
using vexo_test::wait_until;

// Enum DPs are numbered from 0 through their range, so DP 4 with dp_enum 2 is "high" in the
// report's JSON.
constexpr char kSchema[] = R"([{"id":1,"mode":"rw","property":{"type":"bool"}},)"
                           R"({"id":2,"mode":"rw","property":{"type":"value","min":0,"max":100}},)"
                           R"({"id":4,"mode":"rw","property":{"type":"enum","range":["low","mid","high"]}}])";

struct HostQuery {
    std::string cid;
    // Holds the DP ids in the order the query listed them; the test compares the whole vector, so
    // order counts.
    std::vector<u8> dpids;
};

std::mutex g_mu;
std::vector<HostQuery> g_queries;

// Copies the query into g_queries under g_mu, because the test polls the same vector through
// host_queries() while it waits. A null cid is kept as the text "(null)", since building a
// std::string from a null pointer is undefined.
void on_query(const dp_query_s *q)
{
    std::lock_guard<std::mutex> l(g_mu);
    // The inner braces hold two pointers, which do not convert to u8, so the vector is built from
    // the range dpid to dpid + cnt rather than from a two-element list.
    g_queries.push_back({q->cid != nullptr ? q->cid : "(null)", {q->dpid, q->dpid + q->cnt}});
}

// Returns a copy made under the lock, so callers can test and index the result without holding
// g_mu.
std::vector<HostQuery> host_queries()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_queries;
}

class AppApiCloud : public CloudSuite
{
   protected:
    void SetUp() override
    {
        CloudSuite::SetUp();
        sf_set_mqc_ops(nullptr);
        ASSERT_EQ(smart_frame_init(), 0);
        sf_register_mqc_cb();
        {
            // g_queries is a global that outlives the fixture, so it is emptied before the session
            // starts; a leftover entry would satisfy the wait for the first query at once.
            std::lock_guard<std::mutex> l(g_mu);
            g_queries.clear();
        }
        iot_cbs_intf_s cbs{};
        cbs.dev_query_cb = on_query;
        gw_register_cbs(&cbs);
        Gateway gw;
        gw.tls_mode = 0;
        // The port comes from cloud_, so this has to follow CloudSuite::SetUp().
        gw.mq_url = "127.0.0.1:" + std::to_string(cloud_->port());
        set_gateway(gw);
        dev_desc_if_s d{};
        strcpy(d.id, kDevId);
        strcpy(d.s_id, "apie2e");
        d.bind = 1;
        ASSERT_EQ(__gw_lc_bind_device(&d, kSchema, 1), 0);
        ASSERT_TRUE(start_session());
    }
    void TearDown() override
    {
        CloudSuite::TearDown();
        gw_dev_lock();
        // Takes the list head afresh on each round, so no pointer to an unbound device is kept.
        // The device lock is held throughout, as the unlocked unbind call needs it.
        while (get_gw_cntl()->dev_list != nullptr) {
            __gw_lc_unbind_device_unlock(get_gw_cntl()->dev_list->dev_if.id);
        }
        gw_dev_unlock();
        *get_all_dp_flow_ctrl_rule() = dp_rept_flow_ctrl_s{};
    }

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

TEST_F(AppApiCloud, HostReportArrivesDecodedAndACloudQueryIsAnswered)
{
    // Baseline for all later indexes: the first report is at before and the answer at before + 1,
    // whatever was recorded earlier.
    const size_t before = reports().size();
    obj_dp_s dps[2] = {};
    dps[0].dpid = 1;
    dps[0].type = PROP_BOOL;
    dps[0].value.dp_bool = 1;
    dps[1].dpid = 4;
    dps[1].type = PROP_ENUM;
    dps[1].value.dp_enum = 2;
    ASSERT_EQ(dev_report_dp_json_async(nullptr, dps, 2), 0);
    ASSERT_TRUE(wait_until([&] { return reports().size() >= before + 1; }));
    // Taken by value because reports() returns a temporary; a reference from at() would dangle
    // after this statement.
    const cloud_sim::MqttRecord rep = reports().at(before);
    EXPECT_EQ(rep.refused, "");
    EXPECT_EQ(rep.dev_id, kDevId);
    EXPECT_EQ(rep.data, R"({"dps":{"1":true,"4":"high"}})");

    ASSERT_GE(cloud_->cloud.publish_command(kDevId, 31, R"({"dpId":[2,4]})"), 0);
    ASSERT_TRUE(wait_until([] { return !host_queries().empty(); }));
    const HostQuery q = host_queries().at(0);
    EXPECT_EQ(q.cid, kDevId);
    EXPECT_EQ(q.dpids, (std::vector<u8>{2, 4}));

    obj_dp_s answer[2] = {};
    answer[0].dpid = 2;
    answer[0].type = PROP_VALUE;
    answer[0].value.dp_value = 55;
    // DP 4 repeats the "high" already reported above, so only DP 2 with 55 is expected in the
    // answer.
    answer[1].dpid = 4;
    answer[1].type = PROP_ENUM;
    answer[1].value.dp_enum = 2;
    ASSERT_EQ(dev_query_dp_json_async(nullptr, answer, 2), 0);
    ASSERT_TRUE(wait_until([&] { return reports().size() >= before + 2; }));
    const cloud_sim::MqttRecord ans = reports().at(before + 1);
    EXPECT_EQ(ans.refused, "");
    // Like any report, the answer leaves out a value the cloud confirmed.
    EXPECT_EQ(ans.data, R"({"dps":{"2":55},"type":"query"})");
    EXPECT_EQ(ans.sequence, rep.sequence + 1);
}

}  // namespace
