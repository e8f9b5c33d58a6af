// Cloud commands that name sub-devices by id: an unbind or reset (protocol
// 8) and a DP query (protocol 31) reach only the devices they name whole.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "gw_cntl_priv.h"
#include "smart_frame.h"
#include "subdev_env.h"
#include "uni_module.h"
#include "wait_until.h"

i32 __mqc_proto_cb_QUERY_31(cJSON *msg);

namespace
{

using subdev_test::events;

// 25 characters: as long as a reset request's id may be.
const std::string kLongest = "sub-abcdefghijklmnopqrstu";
const std::string kOther = "sub-zyxwvutsrqponmlkjihgf";

std::mutex g_mu;
std::vector<std::string> g_queried;

void on_query(const dp_query_s *q)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_queried.push_back(q->cid != nullptr ? q->cid : "(null)");
}

i32 run(i32 (*handler)(cJSON *), const std::string &json)
{
    cJSON *msg = cJSON_Parse(json.c_str());
    const i32 rc = handler(msg);
    cJSON_Delete(msg);
    return rc;
}

std::string unbind(const std::string &cid, bool reset)
{
    return std::string(R"({"protocol":8,"t":1,)") + (reset ? R"("type":"reset_factory",)" : "") +
           R"("data":{"cid":")" + cid + R"("}})";
}

class CloudNamesDevices : public subdev_test::SubDevTest
{
   protected:
    void SetUp() override
    {
        SubDevTest::SetUp();
        // The reset request goes through "cmmod" to the gateway's handler.
        static const bool registered =
            cmmod_reg_msgcb(__dev_unregister_cb, &get_gw_cntl()->msg_dev_unregister) == 0;
        ASSERT_TRUE(registered);
    }
};

TEST_F(CloudNamesDevices, UnbindWithACidLongerThanTheFieldIsRefusedNotCut)
{
    for (const std::string &id : {kLongest, kOther}) {
        ASSERT_EQ(bind_local(id, 5), 0);
    }
    run_bind();
    for (bool reset : {true, false}) {
        SCOPED_TRACE(reset);
        EXPECT_EQ(run(__mqc_proto_cb_UNBIND_8, unbind(kLongest + "X", reset)), -1);
    }
    // The requests run in order: once the other device's reset is done, a
    // reset queued for the first would have run too.
    EXPECT_EQ(run(__mqc_proto_cb_UNBIND_8, unbind(kOther, true)), 0);
    ASSERT_TRUE(vexo_test::wait_until([] { return events().count_prefix("reset:" + kOther) == 1; }));
    EXPECT_EQ(events().count_prefix("reset:" + kLongest), 0u);
    EXPECT_EQ(events().count_prefix("del:"), 0u);
    dev_cntl_s rec;
    EXPECT_TRUE(record(kLongest, &rec));
    // A cid as long as the field names its device.
    EXPECT_EQ(run(__mqc_proto_cb_UNBIND_8, unbind(kLongest, true)), 0);
    EXPECT_TRUE(vexo_test::wait_until([] { return events().count_prefix("reset:" + kLongest) == 1; }));
}

TEST_F(CloudNamesDevices, QueryElementsThatAreNotTextsAreSkipped)
{
    iot_cbs_intf_s cbs{};
    cbs.dev_query_cb = on_query;
    gw_register_cbs(&cbs);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_queried.clear();
    }
    EXPECT_EQ(run(__mqc_proto_cb_QUERY_31,
                  R"({"protocol":31,"t":1,"data":{"cid":[7,null,"sub-q1",{"a":1},["x"],true,"sub-q2"],"dpId":[1]}})"),
              0);
    std::lock_guard<std::mutex> lock(g_mu);
    EXPECT_EQ(g_queried, (std::vector<std::string>{"sub-q1", "sub-q2"}));
}

}  // namespace
