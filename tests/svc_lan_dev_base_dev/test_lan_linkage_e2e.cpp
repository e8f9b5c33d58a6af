// LAN scene linkage on a node joined to the scripted master: DP reports
// arrive as the exact JSON-RPC text under the session key, close reports
// merge into one array, and reports too large to merge go out one by one.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dev_env.h"
#include "lan_rpc.h"
#include "scene_linkage_lan_base.h"
#include "wait_until.h"

namespace
{

using lan_peer::Action;
using lan_peer::Request;
using vexo_test::wait_until;

class LanLinkage : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        if (!dev_test::start()) {
            GTEST_SKIP() << "no private network namespace here";
        }
        lan_rpc_session_key_set(cluster_test::local_key());
        dev_test::join_master_a();
        dev_test::master().script([](const Request &) { return Action{}; });
        dev_test::master().clear();
    }
};

std::vector<Request> reports()
{
    std::vector<Request> out;
    for (const auto &r : dev_test::master().requests()) {
        if (r.method == "LAN_DP_REPORT") {
            out.push_back(r);
        }
    }
    return out;
}

TEST_F(LanLinkage, AReportArrivesAsTheExactRequestText)
{
    ASSERT_EQ(lan_dp_condition_detect("sub-device-1", R"({"1":true})"), 0);
    ASSERT_TRUE(wait_until([] { return reports().size() == 1; }));
    const Request r = reports()[0];
    // The master decrypted it under the local key; the request is exactly
    // the method, the report text as "param" and its number.
    EXPECT_EQ(r.param, R"({"dps":{"1":true},"cid":"sub-device-1"})");
    cJSON *root = cJSON_Parse(r.text.c_str());
    ASSERT_NE(root, nullptr);
    const int id = cJSON_GetObjectItemCaseSensitive(root, "id")->valueint;
    cJSON_Delete(root);
    const std::string want = R"({"json_rpc":"2.0","id":)" + std::to_string(id) +
                             R"(,"method":"LAN_DP_REPORT","params":{"param":"{\"dps\":{\"1\":true},\"cid\":\"sub-device-1\"}","seq":)" +
                             std::to_string(r.seq) + "}}";
    EXPECT_EQ(r.text, want);
    EXPECT_EQ(lan_dp_condition_detect(nullptr, "{}"), -2);
    EXPECT_EQ(lan_dp_condition_detect("x", nullptr), -2);
}

TEST_F(LanLinkage, ThreeCloseReportsArriveAsOneArray)
{
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(lan_dp_condition_detect("dev", ("{\"" + std::to_string(i) + "\":" + std::to_string(i) + "}").c_str()), 0);
    }
    ASSERT_TRUE(wait_until([] { return !reports().empty(); }));
    EXPECT_EQ(reports()[0].param,
              R"([{"dps":{"1":1},"cid":"dev"},{"dps":{"2":2},"cid":"dev"},{"dps":{"3":3},"cid":"dev"}])");
}

TEST_F(LanLinkage, ReportsTooLargeToMergeGoOutOneByOneAndWhole)
{
    // Each fits a frame alone; merged they would pass the 959 bytes a LAN
    // request may have, and the master would get a cut text.
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) {
        const std::string dps = "{\"3\":\"" + std::string(400, char('a' + i)) + "\"}";
        texts.push_back(R"({"dps":)" + dps + R"(,"cid":"dev"})");
        ASSERT_EQ(lan_dp_condition_detect("dev", dps.c_str()), 0);
    }
    ASSERT_TRUE(wait_until([] { return reports().size() == 3; }));
    std::vector<std::string> got;
    for (const auto &r : reports()) {
        got.push_back(r.param);
    }
    EXPECT_EQ(got, texts);
}

TEST_F(LanLinkage, TheReportCallOnlyQueues)
{
    // The master never answers and the test tick stands still: a call that
    // waited for the LAN would never return.
    dev_test::master().script([](const Request &) { return Action{false, ""}; });
    EXPECT_EQ(lan_dp_condition_detect("dev", R"({"1":true})"), 0);
    ASSERT_TRUE(wait_until([] { return !reports().empty(); }));
    // Let the sender give up before the next case.
    dev_test::advance(60000);
}

TEST_F(LanLinkage, WithoutAMasterAReportIsNotSent)
{
    dev_test::back_to_waiting();
    dev_test::master().clear();
    EXPECT_EQ(lan_dp_condition_detect("dev", R"({"1":false})"), 0);
    // The next report after a join is the first the master sees.
    dev_test::join_master_a();
    ASSERT_EQ(lan_dp_condition_detect("dev", R"({"1":true})"), 0);
    ASSERT_TRUE(wait_until([] { return !reports().empty(); }));
    EXPECT_EQ(reports()[0].param, R"({"dps":{"1":true},"cid":"dev"})");
}

}  // namespace
